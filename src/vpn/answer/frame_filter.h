// IFrameFilter: something that recognises a request in a frame read from the
// card and builds the whole answer frame, which the caller writes back to the
// card. A filter holds at most one pending answer.
// Threading: a filter is used by one thread (its group's send thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer/buffer.h"

class IFrameFilter {
 public:
  // Examines one frame; true when it built an answer, which is then pending.
  // An earlier pending answer is dropped either way.
  virtual bool Input(IBuffer* frame) = 0;
  // Hands out a new buffer holding the pending answer (one reference, the
  // caller's) and clears it; false when none is pending or `answer` is null.
  virtual bool Output(IBuffer** answer) = 0;

 protected:
  ~IFrameFilter() = default;
  // Output for a filter whose pending answer is `size` bytes at `answer`.
  static bool HandOut(const uint8_t* answer, size_t size, bool& pending, IBuffer** out);
};
