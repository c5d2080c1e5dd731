// CQos: a group's queue of frames waiting to go to its router. The send
// thread pushes the frames of a pass and takes them all at its end, so the
// queue is empty between passes; link speed is not shaped.
// Threading: the send thread pushes and pops; the router handler opens and
// closes it (a close wakes a waiting push).
#pragma once

#include "core/base/reference.h"
#include "core/base/sem_queue.h"
#include "core/buffer/buffer.h"

class CQos : public sem_queue<CRefObj<IBuffer>> {
 public:
  // Opens the queue for 32767 frames; false when it is open already.
  bool Open();
  void Close();
  // Appends at the back, waiting without limit for room; the flag is not used.
  bool Push(const CRefObj<IBuffer>& frame, bool);
  // The oldest frame without waiting, or none.
  CRefObj<IBuffer> Pop();
  // How long the send thread may wait for its next frame: no limit.
  unsigned int WaitTime() const;
  void SetLinkSpeed(unsigned) {}
  unsigned GetLinkSpeed() const { return 0; }
};
