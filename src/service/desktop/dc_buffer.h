// velk::DCBuffer: the snapshot of one display head as the encoder reads it:
// 32-bit pixels (alpha, red, green, blue), bottom row first, rows of width * 4
// bytes with no gap. Belongs to one screen-agent connection and its thread.
#pragma once

#include <cstdint>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "platform/screen_capture.h"

struct tagRECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

namespace velk {

class DCBuffer : public CReference {
 public:
  // The head as selected; `capturer` is the connection's and outlives this.
  DCBuffer(quorv::platform::ScreenCapturer* capturer, size_t index, const quorv::platform::ScreenHead& head);

  // Captures the head. False when there is nothing to capture (an empty
  // head, no memory, the display refused) or the head no longer has the
  // selected size (SizeChanged() then tells).
  bool snapshot();
  // A snapshot; the rectangle is not used.
  bool Update(tagRECT& rect);
  bool SizeChanged() const { return m_sizeChanged; }

  int GetWidth() const { return m_head.width; }
  int GetHeight() const { return m_head.height; }
  int GetBitsPPix() const { return 32; }
  // The last snapshot's pixels; null before the first.
  char* GetPointer();
  // Bytes of the last snapshot (width * 4 * height), 0 before the first.
  unsigned long GetActualSize();
  // The pixels as a buffer (what the encoder reads); null before the first snapshot.
  IBuffer* Bitmap() { return m_bitmap.get(); }

 private:
  quorv::platform::ScreenCapturer* m_capturer;
  size_t m_index;
  quorv::platform::ScreenHead m_head;
  bool m_sizeChanged = false;
  CRefObj<IBuffer> m_bitmap;
  CRefObj<IMemAlloctor> m_allocator;
};

}  // namespace velk
