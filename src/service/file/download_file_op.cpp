#include "service/file/download_file_op.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "service/file/file_msg_parser.h"
#include "service/wire_constants.h"

namespace quorv {

bool DownloadFileOp::Start() {
  // Non-blocking open: opening a FIFO for reading would wait for a writer.
  m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) {
    Fail(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) {
    Fail(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
  m_fileSize = static_cast<uint64_t>(st.st_size);
  return DoTransfer(nullptr, 0);
}

bool DownloadFileOp::DoTransfer(const void*, unsigned long) {
  if (m_fd < 0) return false;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePieceBytes, m_fileSize - m_transferred));
  unsigned char* piece = m_parser->PieceData();
  if (!piece) return true;  // no memory now: nothing read, the peer's next request tries again
  ssize_t n = 0;
  while (want > 0) {
    n = ::pread(m_fd, piece, want, static_cast<off_t>(m_transferred));
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    Fail(errno);
    Cancel();
    return false;
  }
  m_transferred += static_cast<uint64_t>(n);
  // Nothing left to read (an empty file, or one that shrank) also ends the
  // transfer: the peer waits for the end flag.
  const bool end = n == 0 || m_transferred == m_fileSize;
  m_parser->_sendFileData(piece, static_cast<unsigned long>(n), true, end, m_fileSize, m_transferId, m_peerId);
  if (end) Cancel();
  return !end;
}

}  // namespace quorv
