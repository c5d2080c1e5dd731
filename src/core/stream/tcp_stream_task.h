// CTCPStreamTask: the reactor task that waits for one operation of one
// socket stream (receive, send or connect completion) and, on the work
// thread, runs the stream's transfer loop, completes the connect or closes
// the stream on error or time-out. The task holds a reference on its stream,
// so the stream lives until its pending tasks have run.
#pragma once

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/stream/sock_stream.h"

class CTCPStreamTask : public ITCPTask {
 public:
  // Waits for readable with eRead, writable with eWrite and eConnect.
  CTCPStreamTask(int socket, SelectOp op, CSockStream* stream);

  bool Done() override;
  // True once the stream's connect, read or write time-out has passed; sticky.
  bool timeout() override;
  unsigned long timeleft() override;

 private:
  CRefObj<CSockStream> m_stream;
  bool m_timedOut = false;  // touched only on the work thread
};
