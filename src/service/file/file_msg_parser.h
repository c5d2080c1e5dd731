// FileMsgParser: the service's side of one "file" plugin stream. Its thread
// (MsgLoop) reads the peer's file messages and answers each: directory
// listings, create directory, delete, rename, downloads piece by piece and
// resumable uploads. Message map (key: the id byte of the 24-byte head):
//   0x01 listing, 0x0A create directory, 0x07 delete, 0x08 rename,
//   0x03 download, 0x06 next download piece, 0x04 upload, 0x05 upload data,
//   0x14 the peer's respond (ends a transfer).
// Paths are resolved against a root directory (the service's working
// directory, "/" under a service manager) without ever changing the
// process's working directory, so several streams work at once.
// Threading: everything runs on the parser thread; the map of transfers and
// the operation counter belong to it. Writes go through one
// BlockedStreamWriter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/reference.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/message_separation.h"
#include "core/message/msg_head.h"
#include "core/plugin/blocked_stream_writer.h"
#include "core/plugin/plugin_stream_raw.h"
#include "service/file/transfer_op.h"

namespace quorv {

struct FileParserOptions {
  // Relative paths (an empty one becomes "newfolder") resolve against it.
  std::string root = "/";
  // The directory the peer lists as "#drives".
  std::string drives = "/home";
};

class FileMsgParser : public CMessageSeparation_T<_FILEMGR_MSG_HEAD, IBuffer*, 1, unsigned long, bool>,
                      public CReference {
 public:
  // `stream` is referenced.
  explicit FileMsgParser(IPluginStreamRaw* stream, FileParserOptions options = {});
  ~FileMsgParser() override;

  // Reads and handles messages until the stream fails; then cancels and
  // deletes every transfer. Answers true.
  bool MsgLoop();

  bool OnEnumFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnCreateFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnDeleteFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnRenameFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnDownloadFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnReceiveFileCtrl(const void* body, unsigned long length, IBuffer* message);
  bool OnUploadFileReq(const void* body, unsigned long length, IBuffer* message);
  bool OnReceiveFileData(const void* body, unsigned long length, IBuffer* message);
  bool OnFileRespond(const void* body, unsigned long length, IBuffer* message);

  // The peer's path as the host's: separators formatted, "#desktop" and
  // "#drives" replaced, a relative path joined to the root.
  std::string _formatPath(const std::string& decoded) const;
  // The 32-byte respond message.
  static std::string _genRespond(uint32_t receiver, uint32_t sender, int32_t result, uint32_t error);
  bool _sendRespond(uint32_t receiver, uint32_t sender, int32_t result, uint32_t error);
  // One data message of `n` bytes. When `data` is PieceData() the message is
  // built around it without a copy (and, when the stream lends its write
  // buffer, sent without one).
  bool _sendFileData(const unsigned char* data, unsigned long n, bool begin, bool end, uint64_t file_size,
                     uint32_t transfer_id, uint32_t peer_id);
  bool SendTransferControl(uint32_t peer_id, uint32_t transfer_id, uint32_t code, uint64_t offset);
  // Deletes the transfer and takes it out of the map; nothing for an unknown id.
  void OnTransferFinish(uint32_t transfer_id);

  // Room for one download piece inside the next data message: the stream's
  // write buffer when it lends one (BlockedStreamWriter::Space); null
  // without memory.
  unsigned char* PieceData();
  size_t TransferCount() const { return m_transfers.size(); }

 protected:
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  static constexpr size_t kPieceDataOffset = 44;

  // The next operation's number, skipping numbers of live transfers.
  uint32_t NextOperation();
  bool Send(const std::string& message);
  // 0 when `done`, else -1 and errno as the call that failed left it.
  bool AnswerOutcome(uint32_t receiver, uint32_t sender, bool done);
  // Takes over a started transfer when it goes on.
  void Keep(std::unique_ptr<TransferOp> op, bool goes_on);

  CRefObj<IPluginStreamRaw> m_stream;
  CRefObj<IMemAlloctor> m_allocator;
  BlockedStreamWriter m_writer;
  const FileParserOptions m_options;
  uint32_t m_operations = 0;
  std::map<uint32_t, std::unique_ptr<TransferOp>> m_transfers;
  CRefObj<IBuffer> m_piece;  // the next data message, from PieceData until it is sent
  unsigned long m_pieceOffset = 0;  // where the message starts in m_piece

  static const MapEntry s_map[];
};

}  // namespace quorv
