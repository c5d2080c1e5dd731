// IWriteNoAck: a writer that sends a buffer without waiting for the peer's
// acknowledgement (a reliable-UDP stream's unacknowledged send, or the
// multi-channel stream's way to reach one). Callers keep the writer's owner
// alive; the interface is not counted.
#pragma once

#include "core/buffer/buffer.h"

class IWriteNoAck {
 public:
  virtual ~IWriteNoAck() = default;
  // Sends the first `length` bytes of `buffer`; the answer is the writing
  // stream's (-1: not taken). `timeout` may be ignored.
  virtual int Write(IBuffer* buffer, unsigned long length, unsigned long timeout) = 0;
};
