// TransferOp: one file transfer of the file plugin, known to the peer by its
// id and to the service by the transfer id the parser gave it. Uploads
// (UploadFileOp) and downloads (DownloadFileOp) derive from it.
// A transfer lives on its parser's thread only. It never deletes itself:
// Start and DoTransfer answer whether it goes on, and the parser removes a
// finished one after the call has returned.
#pragma once

#include <cstdint>
#include <string>

namespace quorv {

class FileMsgParser;

class TransferOp {
 public:
  TransferOp() = default;
  virtual ~TransferOp();
  TransferOp(const TransferOp&) = delete;
  TransferOp& operator=(const TransferOp&) = delete;

  // Records who the transfer is for; `parser` outlives the transfer.
  virtual void Init(uint32_t peer_id, uint32_t transfer_id, std::string path, FileMsgParser* parser);
  // Opens the file and sends the first answer. True when the transfer goes
  // on (the parser then keeps it); false when it failed (already answered)
  // or is already complete.
  virtual bool Start() = 0;
  // Closes the file; nothing is sent.
  virtual void Cancel();
  // One step driven by a peer's message (`body` and `length`: the message
  // body; a download's step reads none). True while the transfer goes on,
  // false once it has finished or failed.
  virtual bool DoTransfer(const void* body, unsigned long length) = 0;

  uint32_t peer_id() const { return m_peerId; }
  uint32_t transfer_id() const { return m_transferId; }
  uint64_t transferred() const { return m_transferred; }

 protected:
  // Answers the peer -1 and the error number `error`, with the peer's id at
  // offset 16 and the transfer id at offset 20.
  void Fail(int error);

  uint32_t m_peerId = 0;
  uint32_t m_transferId = 0;
  uint64_t m_transferred = 0;  // bytes sent, or bytes of the file stored
  uint64_t m_fileSize = 0;
  std::string m_path;
  int m_fd = -1;
  FileMsgParser* m_parser = nullptr;
};

}  // namespace quorv
