#include "service/file/upload_file_op.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/file_log.h"
#include "core/buffer/unaligned.h"
#include "service/file/file_msg_parser.h"
#include "service/wire_constants.h"

namespace quorv {
namespace {

constexpr int kTempFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t kTempMode = 0666;  // less the process's umask

}  // namespace

void UploadFileOp::Init(uint32_t peer_id, uint32_t transfer_id, std::string path, FileMsgParser* parser) {
  m_tempPath = path + kUploadTempSuffix;
  TransferOp::Init(peer_id, transfer_id, std::move(path), parser);
}

namespace {

// A file this service may go on writing: a regular file of its own uid with
// no other name. Anything else (another user's file, a link, a second name
// for some other file) may have been planted for the service to adopt.
bool OwnSingleFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Opens the temporary file at `path` when it is one of our own; -1 (nothing
// open) otherwise.
int OpenOwnTemp(const std::string& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !OwnSingleFile(named)) return -1;
  const int fd = ::open(path.c_str(), kTempFlags);
  struct stat opened {};
  // The file opened must be the one looked at.
  if (fd >= 0 && ::fstat(fd, &opened) == 0 && OwnSingleFile(opened) && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

bool UploadFileOp::Start() {
  struct stat st {};
  const bool destination_existed = ::lstat(m_path.c_str(), &st) == 0;
  m_fd = OpenOwnTemp(m_tempPath);
  if (m_fd >= 0) {
    m_state = destination_existed ? kDestinationExisted : kResumed;
    // An existing destination starts the upload afresh.
    if (destination_existed && ::ftruncate(m_fd, 0) != 0) {
      Fail(errno);
      Cancel();
      return false;
    }
  } else {
    // Whatever else is there is replaced, never written through.
    if (::lstat(m_tempPath.c_str(), &st) == 0) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[file] %s is not a file of this service's own, replacing it",
                                  m_tempPath.c_str());
      ::unlink(m_tempPath.c_str());
    }
    m_state = destination_existed ? kDestinationExisted : kNew;
    m_fd = ::open(m_tempPath.c_str(), kTempFlags | O_CREAT | O_EXCL, kTempMode);
  }
  // O_NOFOLLOW turns a planted link into ELOOP; anything but a regular file
  // (a FIFO, a device) is refused before a byte goes to it.
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
    Fail(errno);
    Cancel();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(EINVAL);
    Cancel();
    return false;
  }
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
  // The offset is what the file holds now.
  m_transferred = static_cast<uint64_t>(st.st_size);
  return m_parser->SendTransferControl(m_peerId, m_transferId, kFileControlAccepted, m_transferred);
}

bool UploadFileOp::DoTransfer(const void* body, unsigned long length) {
  if (m_fd < 0 || !body || length < kFileDataHeaderSize) return m_fd >= 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  const uint32_t flags = ReadU32(bytes);
  const uint32_t offset = ReadU32(bytes + 4);
  const uint32_t size = ReadU32(bytes + 8);
  if ((flags & kFileDataPresent) == 0) return true;

  const unsigned char* data = bytes + offset;
  uint32_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(m_fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only what reached the file counts; the temporary file stays for a
      // later upload to resume from its size.
      const int error = n < 0 ? errno : ENOSPC;
      m_transferred += size - left;
      Fail(error);
      Cancel();
      return false;
    }
    data += n;
    left -= static_cast<uint32_t>(n);
  }
  m_transferred += size;
  m_parser->SendTransferControl(m_peerId, m_transferId, kFileControlProgress, m_transferred);
  if ((flags & kFileDataEnd) == 0) return true;

  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) {
    Fail(errno);
    return false;
  }
  // rename replaces a link at the destination itself, never what it points at.
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[file] rename cmd=%s -> %s", m_tempPath.c_str(), m_path.c_str());
  if (::rename(m_tempPath.c_str(), m_path.c_str()) != 0) Fail(errno);
  return false;
}

}  // namespace quorv
