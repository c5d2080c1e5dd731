/*
 * Handles one stream's file requests: MsgLoop hands this object to SeparationMessageLoop, which
 * dispatches each message to the handler that s_map binds to its id byte. Simple requests are
 * answered at once with a respond message (result plus errno) or a listing. Downloads and uploads
 * become TransferOp objects kept in m_transfers under the operation number NextOperation gives
 * them; later control or data messages whose receiver id equals that number drive them. A transfer
 * leaves the map when DoTransfer returns false or the peer's respond arrives, and all are
 * cancelled when the loop ends. Download pieces are read straight into a writer buffer that
 * PieceData reserves and _sendFileData sends.
 */
#include "service/file/file_msg_parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/file_log.h"
#include "core/buffer/mem_buffer.h"
#include "core/buffer/unaligned.h"
#include "core/plugin/separation_message_loop.h"
#include "service/file/download_file_op.h"
#include "service/file/file_list_record.h"
#include "service/file/file_tree.h"
#include "service/file/path_codec.h"
#include "service/file/upload_file_op.h"
#include "service/wire_constants.h"

namespace quorv {
namespace {

// Stands in for an empty path in listing and create requests.
constexpr char kNewFolder[] = "newfolder";
constexpr char kDesktop[] = "#desktop";
constexpr char kDrives[] = "#drives";
// Passed to mkdir for new directories.
constexpr mode_t kNewDirectoryMode = 0777;  // less the process's umask

// A message's head: the two ids are the request's at offsets 16 and 20.
struct RequestIds {
  uint32_t receiver;  // offset 16: the id under which this service knows it
  uint32_t sender;    // offset 20: the peer's id
};
// Handlers use receiver to find a transfer by its operation number, and answer with the two ids
// swapped.
RequestIds IdsOf(IBuffer* message) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message->GetPointer());
  return {ReadU32(p + 16), ReadU32(p + 20)};
}

// Writes a file message head for a message of `total` bytes.
void PutHead(unsigned char* p, size_t total, uint8_t id, uint32_t receiver, uint32_t sender) {
  std::memset(p, 0, kFileMsgHeadSize);
  WriteU32(p, static_cast<uint32_t>(total - 8));
  p[4] = kFileMsgOuterType;
  WriteU32(p + 8, static_cast<uint32_t>(total - 16));
  p[12] = id;
  WriteU32(p + 16, receiver);
  WriteU32(p + 20, sender);
}

std::string Message(uint8_t id, uint32_t receiver, uint32_t sender, const std::string& body) {
  std::string out(kFileMsgHeadSize, '\0');
  PutHead(reinterpret_cast<unsigned char*>(&out[0]), kFileMsgHeadSize + body.size(), id, receiver, sender);
  return out + body;
}

// A request's path: false with errno EILSEQ when it has no file-system form.
bool DecodePath(const void* data, size_t length, std::string& path, size_t* units = nullptr) {
  return PathFromWire(static_cast<const unsigned char*>(data), length, path, units);
}

int Size(const std::string& text) { return static_cast<int>(text.size()); }

}  // namespace

// Each entry binds an id byte to a handler; End() closes the table.
const FileMsgParser::MapEntry FileMsgParser::s_map[] = {
    Entry<&FileMsgParser::OnEnumFileReq>(kFileMsgEnumRequest),
    Entry<&FileMsgParser::OnCreateFileReq>(kFileMsgCreateDirRequest),
    Entry<&FileMsgParser::OnDeleteFileReq>(kFileMsgDeleteRequest),
    Entry<&FileMsgParser::OnRenameFileReq>(kFileMsgRenameRequest),
    Entry<&FileMsgParser::OnDownloadFileReq>(kFileMsgDownloadRequest),
    Entry<&FileMsgParser::OnReceiveFileCtrl>(kFileMsgControl),
    Entry<&FileMsgParser::OnUploadFileReq>(kFileMsgUploadRequest),
    Entry<&FileMsgParser::OnReceiveFileData>(kFileMsgData),
    Entry<&FileMsgParser::OnFileRespond>(kFileMsgRespond),
    End(),
};

// The writer wraps the same stream the loop reads, so answers go back on it.
FileMsgParser::FileMsgParser(IPluginStreamRaw* stream, FileParserOptions options)
    : m_stream(stream),
      m_allocator(new CMemAlloctorEx<CMemBuffer>()),
      m_writer(stream),
      m_options(std::move(options)) {}

FileMsgParser::~FileMsgParser() = default;

const FileMsgParser::MapEntry* FileMsgParser::GetSeparationMessageMap(unsigned long& entry_size) const {
  entry_size = sizeof(MapEntry);
  return s_map;
}

// Returns only once the loop stops; each transfer is cancelled before clearing the map destroys
// it.
bool FileMsgParser::MsgLoop() {
  SeparationMessageLoop(m_stream.get(), m_allocator.get(), this);
  for (auto& transfer : m_transfers) transfer.second->Cancel();
  m_transfers.clear();
  return true;
}

// An empty result stays empty so callers can reject it; an absolute path is kept as is, a relative
// one is joined to the configured root.
std::string FileMsgParser::_formatPath(const std::string& decoded) const {
  std::string path = FormatPath(decoded);
  if (path.empty()) return path;
  return path[0] == '/' ? path : JoinPath(m_options.root, path);
}

// Body is result then error, copied as host-order bytes by memcpy.
std::string FileMsgParser::_genRespond(uint32_t receiver, uint32_t sender, int32_t result, uint32_t error) {
  std::string body(8, '\0');
  std::memcpy(&body[0], &result, 4);
  std::memcpy(&body[4], &error, 4);
  return Message(kFileMsgRespond, receiver, sender, body);
}

bool FileMsgParser::_sendRespond(uint32_t receiver, uint32_t sender, int32_t result, uint32_t error) {
  return Send(_genRespond(receiver, sender, result, error));
}

// Layout: head, code at offset 24, 64-bit offset at 28; the peer's id is the receiver, the
// transfer's number the sender.
bool FileMsgParser::SendTransferControl(uint32_t peer_id, uint32_t transfer_id, uint32_t code, uint64_t offset) {
  unsigned char message[kFileControlSize];
  PutHead(message, sizeof(message), kFileMsgControl, peer_id, transfer_id);
  WriteU32(message + 24, code);
  WriteU64(message + 28, offset);
  return m_writer.Write(message, sizeof(message));
}

// Reserves head room plus the largest piece once and returns the same pointer until _sendFileData
// moves the buffer out, so a download can read into it before calling _sendFileData.
unsigned char* FileMsgParser::PieceData() {
  if (!m_piece) m_piece = m_writer.Space(kPieceDataOffset + kFilePieceBytes, &m_pieceOffset);
  if (!m_piece) return nullptr;
  return reinterpret_cast<unsigned char*>(m_piece->GetPointer()) + m_pieceOffset + kPieceDataOffset;
}

bool FileMsgParser::_sendFileData(const unsigned char* data, unsigned long n, bool begin, bool end, uint64_t file_size,
                                  uint32_t transfer_id, uint32_t peer_id) {
  // Larger pieces would overrun the reserved room.
  if (n > kFilePieceBytes) return false;
  unsigned char* room = PieceData();
  if (!room) return false;
  if (n > 0 && data != room) std::memcpy(room, data, n);
  // The head sits kPieceDataOffset bytes before the data: a 131072-byte piece makes total 131116,
  // and PutHead writes 131108 at offset 0.
  unsigned char* message = room - kPieceDataOffset;
  const size_t total = kPieceDataOffset + n;
  PutHead(message, total, kFileMsgData, peer_id, transfer_id);
  // kFileDataPresent is set even for an empty piece.
  const uint32_t flags = (begin ? kFileDataBegin : 0) | kFileDataPresent | (end ? kFileDataEnd : 0);
  WriteU32(message + 24, flags);
  WriteU32(message + 28, kFileDataHeaderSize);
  WriteU32(message + 32, static_cast<uint32_t>(n));
  WriteU32(message + 36, static_cast<uint32_t>(file_size));  // the low 32 bits: the header's field is 32-bit
  WriteU32(message + 40, 0);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "_sendFileData nDataSize=%d, bIsBegin=%d, bIsEnd=%d, nDestIdx=%d",
                              static_cast<int>(n), begin ? 1 : 0, end ? 1 : 0, static_cast<int>(peer_id));
  // The message goes out in this buffer; the next piece takes another.
  const CRefObj<IBuffer> piece = std::move(m_piece);
  // m_piece is now empty, so the next PieceData reserves a new buffer.
  return m_writer.WriteSpace(piece.get(), m_pieceOffset, static_cast<unsigned long>(total));
}

// Erasing destroys the transfer object.
void FileMsgParser::OnTransferFinish(uint32_t transfer_id) { m_transfers.erase(transfer_id); }

// Callers must pass the failing call's result directly, before anything else can change errno.
bool FileMsgParser::AnswerOutcome(uint32_t receiver, uint32_t sender, bool done) {
  if (done) return _sendRespond(receiver, sender, kFileResultOk, 0);
  return _sendRespond(receiver, sender, kFileResultFailed, static_cast<uint32_t>(errno));
}

bool FileMsgParser::Send(const std::string& message) {
  return m_writer.Write(reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

// Starts from 1 and skips numbers still held by live transfers, so a new transfer never replaces
// one in the map; create, delete and rename take a number only to advance the count.
uint32_t FileMsgParser::NextOperation() {
  do {
    ++m_operations;
  } while (m_transfers.count(m_operations) != 0);
  return m_operations;
}

// When it does not go on, op is destroyed as this returns.
void FileMsgParser::Keep(std::unique_ptr<TransferOp> op, bool goes_on) {
  if (goes_on) m_transfers[op->transfer_id()] = std::move(op);
}

bool FileMsgParser::OnEnumFileReq(const void* body, unsigned long length, IBuffer* message) {
  // A short request is logged and gets no answer.
  if (length < kFileEnumBodyMin) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "receive invalid ENUMFILE_REQUEST 0x%x,%d", kFileMsgEnumRequest,
                                static_cast<int>(length));
    return true;
  }
  const RequestIds ids = IdsOf(message);
  std::string decoded;
  std::string records;
  // The path starts two bytes into the body; a path that cannot be decoded still gets an answer,
  // with an empty listing.
  if (DecodePath(static_cast<const unsigned char*>(body) + 2, length - 2, decoded)) {
    std::string path = FormatPath(decoded);
    if (path.empty()) path = kNewFolder;
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive enum file request %s, file name size=%d", path.c_str(),
                                Size(path));
    // The prefix is replaced and the rest kept: with drives "/home", "#drives/docs" becomes
    // FormatPath("/home/docs").
    if (path.compare(0, sizeof(kDesktop) - 1, kDesktop) == 0) {
      path = FormatPath("/" + path.substr(sizeof(kDesktop) - 1));
    } else if (path.compare(0, sizeof(kDrives) - 1, kDrives) == 0) {
      path = FormatPath(m_options.drives + path.substr(sizeof(kDrives) - 1));
    }
    records = ListPath(_formatPath(path), m_options.drives);
  }
  // The peer always gets a listing message, even with no records.
  if (records.empty()) records.assign(4, '\0');  // no record: four zero bytes
  return Send(Message(kFileMsgListing, ids.sender, kFileListingSender, records));
}

bool FileMsgParser::OnCreateFileReq(const void* body, unsigned long length, IBuffer* message) {
  if (length < kFileCreateDirBodyMin) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "receive invalid ID_FM_CREATEDIR_REQUEST 0x%x,%d",
                                kFileMsgCreateDirRequest, static_cast<int>(length));
    return true;
  }
  const RequestIds ids = IdsOf(message);
  std::string decoded;
  // An undecodable name is refused with EILSEQ; an empty one creates "newfolder" under the root.
  if (!DecodePath(body, length, decoded)) return _sendRespond(ids.sender, ids.receiver, kFileResultFailed, EILSEQ);
  std::string path = _formatPath(decoded.empty() ? std::string(kNewFolder) : decoded);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive create file request %s, file name size=%d", path.c_str(),
                              Size(path));
  NextOperation();
  return AnswerOutcome(ids.sender, ids.receiver, ::mkdir(path.c_str(), kNewDirectoryMode) == 0);
}

bool FileMsgParser::OnDeleteFileReq(const void* body, unsigned long length, IBuffer* message) {
  const RequestIds ids = IdsOf(message);
  std::string decoded;
  const bool usable = DecodePath(body, length, decoded);
  const std::string path = _formatPath(decoded);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive delete file request %s, file name size=%d", path.c_str(),
                              Size(path));
  // EILSEQ for a name that cannot be decoded, ENOENT for an empty path.
  if (!usable || path.empty()) {
    return _sendRespond(ids.sender, ids.receiver, kFileResultFailed, usable ? ENOENT : EILSEQ);
  }
  NextOperation();
  return AnswerOutcome(ids.sender, ids.receiver, RemovePath(path));
}

bool FileMsgParser::OnRenameFileReq(const void* body, unsigned long length, IBuffer* message) {
  const RequestIds ids = IdsOf(message);
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  std::string source_text, destination_text;
  size_t units = 0;
  // Body holds the source then the destination path; `units` tells how far the source reached.
  bool usable = DecodePath(bytes, length, source_text, &units);
  // units 5 puts the destination at byte 10; clamping to length leaves an empty buffer instead of
  // reading past the body.
  const size_t skip = std::min<size_t>(2 * units, length);
  // The second decode runs first in the expression, so both paths are always decoded and logged;
  // usable only when both succeed.
  usable = DecodePath(bytes + skip, length - skip, destination_text) && usable;
  const std::string source = _formatPath(source_text);
  const std::string destination = _formatPath(destination_text);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive rename file request %s -> %s", source.c_str(),
                              destination.c_str());
  if (!usable || source.empty() || destination.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[file] receive rename file request: can't cover to local string");
    return _sendRespond(ids.sender, ids.receiver, kFileResultFailed, usable ? ENOENT : EILSEQ);
  }
  NextOperation();
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[file] rename cmd=%s -> %s", source.c_str(), destination.c_str());
  return AnswerOutcome(ids.sender, ids.receiver, MovePath(source, destination));
}

bool FileMsgParser::OnDownloadFileReq(const void* body, unsigned long length, IBuffer* message) {
  const RequestIds ids = IdsOf(message);
  std::string decoded;
  const bool usable = DecodePath(body, length, decoded);
  const std::string path = _formatPath(decoded);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive download file request %s, file name size=%d",
                              path.c_str(), Size(path));
  if (!usable || path.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[file] receive download file request: can't cover to local string");
    return _sendRespond(ids.sender, ids.receiver, kFileResultFailed, usable ? ENOENT : EILSEQ);
  }
  // Start opens the file and sends the first piece, or answers the failure; the op is kept only
  // when more pieces remain, so a file that fits in one piece is never stored.
  std::unique_ptr<TransferOp> op(new DownloadFileOp());
  op->Init(ids.sender, NextOperation(), path, this);
  const bool goes_on = op->Start();
  Keep(std::move(op), goes_on);
  return true;
}

bool FileMsgParser::OnReceiveFileCtrl(const void*, unsigned long, IBuffer* message) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive download file ctrl request");
  // The peer addresses a control message to the operation number the data messages carried as
  // sender.
  const auto found = m_transfers.find(IdsOf(message).receiver);
  if (found == m_transfers.end()) return true;
  // Only a download moves on a control message.
  if (dynamic_cast<DownloadFileOp*>(found->second.get()) == nullptr) return true;
  if (!found->second->DoTransfer(nullptr, 0)) OnTransferFinish(found->first);
  return true;
}

bool FileMsgParser::OnUploadFileReq(const void* body, unsigned long length, IBuffer* message) {
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  // Body starts with four 16-bit fields: source offset and size, destination offset and size,
  // counted from the body's start.
  if (length >= kFileUploadBodyMin) {
    const uint32_t source_at = ReadU16(bytes), source_size = ReadU16(bytes + 2);
    const uint32_t dest_at = ReadU16(bytes + 4), dest_size = ReadU16(bytes + 6);
    // The sums are 32-bit, so two 16-bit values cannot wrap: dest_at 40 and dest_size 20 need
    // length of at least 60; a bad request is only logged.
    if (source_at + source_size <= length && dest_at + dest_size <= length) {
      const RequestIds ids = IdsOf(message);
      std::string source_text, dest_text;
      DecodePath(bytes + source_at, source_size, source_text);  // only logged
      const bool usable = DecodePath(bytes + dest_at, dest_size, dest_text);
      const std::string destination = _formatPath(dest_text);
      flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[file] receive upload file request srcPath=%s, destPath=%s",
                                  FormatPath(source_text).c_str(), destination.c_str());
      if (!usable || destination.empty()) {
        flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[file] receive upload file request: can't cover to local string");
        return _sendRespond(ids.sender, ids.receiver, kFileResultFailed, usable ? ENOENT : EILSEQ);
      }
      std::unique_ptr<TransferOp> op(new UploadFileOp());
      op->Init(ids.sender, NextOperation(), destination, this);
      // Upload ops live in the same map and are reached by their number through OnReceiveFileData.
      const bool goes_on = op->Start();
      Keep(std::move(op), goes_on);
      return true;
    }
  }
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "receive invalid UPLOADFILE_REQUEST_HEAD 0x%x,%d", kFileMsgUploadRequest,
                              static_cast<int>(length));
  return true;
}

bool FileMsgParser::OnReceiveFileData(const void* body, unsigned long length, IBuffer* message) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[file] receive upload file data request");
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  // The header size at offset 4 must cover the fixed header, and header plus data size at offset 8
  // must fit the body; the 64-bit sum keeps huge values from wrapping.
  if (length < kFileDataHeaderSize || ReadU32(bytes + 4) < kFileDataHeaderSize ||
      uint64_t{ReadU32(bytes + 4)} + ReadU32(bytes + 8) > length) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[file] receive upload file data request: bad requset data");
    return true;
  }
  const auto found = m_transfers.find(IdsOf(message).receiver);
  if (found == m_transfers.end() || dynamic_cast<UploadFileOp*>(found->second.get()) == nullptr) return true;
  // The whole body, header included, goes to the transfer.
  if (!found->second->DoTransfer(body, length)) OnTransferFinish(found->first);
  return true;
}

// The peer's respond ends a transfer without an answer: it is cancelled, then erased and
// destroyed.
bool FileMsgParser::OnFileRespond(const void*, unsigned long, IBuffer* message) {
  const auto found = m_transfers.find(IdsOf(message).receiver);
  if (found == m_transfers.end()) return true;
  found->second->Cancel();
  m_transfers.erase(found);
  return true;
}

}  // namespace quorv
