// UploadFileOp: receives one file from the peer into a temporary file named
// after the destination with ".###" appended, which replaces the destination
// once the last piece is stored. A temporary file left by an earlier,
// interrupted upload is resumed from its size when it is a regular file of
// the service's own uid with one link; anything else at that name is
// removed and the file made afresh (O_EXCL, O_NOFOLLOW), from 0.
// Runs on its parser's thread.
#pragma once

#include <string>

#include "service/file/transfer_op.h"

namespace quorv {

// The temporary file's suffix.
constexpr char kUploadTempSuffix[] = ".###";

class UploadFileOp : public TransferOp {
 public:
  enum StartState { kNew = 0, kDestinationExisted = 1, kResumed = 2 };

  void Init(uint32_t peer_id, uint32_t transfer_id, std::string path, FileMsgParser* parser) override;
  // Opens the temporary file (never through a link, only a regular file,
  // only its own, above) and tells the peer where to go on: 0 when the
  // destination exists (the temporary file is emptied) or nothing was stored
  // yet, else the size already stored. When the temporary file cannot be
  // opened the peer is answered -1 and the error number.
  bool Start() override;
  // One data message: the data (when the data flag is set) is appended and
  // acknowledged with the bytes stored so far; with the end flag as well the
  // temporary file then replaces the destination. A failed or short write
  // answers -1 and ends the transfer, keeping what was stored for a resume.
  bool DoTransfer(const void* body, unsigned long length) override;

  StartState start_state() const { return m_state; }
  const std::string& temp_path() const { return m_tempPath; }

 private:
  std::string m_tempPath;
  StartState m_state = kNew;
};

}  // namespace quorv
