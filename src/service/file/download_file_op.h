// DownloadFileOp: sends one regular file to the peer in pieces of at most
// 131072 bytes, the first at once, each further one when the peer's control
// message asks for it. The size is taken when the file opens; a file that
// shrinks meanwhile ends early with an empty last piece.
// Runs on its parser's thread.
#pragma once

#include "service/file/transfer_op.h"

namespace quorv {

class DownloadFileOp : public TransferOp {
 public:
  // Opens the file for reading; when it cannot be opened or is not a regular
  // file (a FIFO would block the thread, a device may never end) the peer is
  // answered -1 and the error number. Otherwise sends the first piece.
  bool Start() override;
  // Sends the next piece; the last one carries the end flag. An empty file
  // is one piece without data with the begin, data and end flags.
  bool DoTransfer(const void* body, unsigned long length) override;
};

}  // namespace quorv
