#include "protocol/http/http_exchange.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/base/tick.h"
#include "core/socket/velk_socket.h"

namespace http {

namespace {

// Bounds every receive on `fd` (0: no bound). Reads of a TLS stream wait in
// the socket, so this also bounds them.
void set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Answers to which no content follows, whatever the head says.
bool bodiless_status(int status) { return status == 204 || status == 304; }

}  // namespace

bool http_exchange::chunked_answer() const {
  for (const auto& header : respond_.Headers()) {
    if (strcasecmp(header.first.c_str(), "Transfer-Encoding") == 0 &&
        strcasecmp(header.second.c_str(), "identity") != 0) {
      return true;
    }
  }
  return false;
}

int http_exchange::call(velk::istream* stream, int timeout) {
  read_to_end_ = false;
  if (stream == nullptr) return HTTP_INVALID_ARGUMENT;
  CRefObj<IBuffer> request = generate_request();
  if (!request) return HTTP_NET_ERROR;
  const char* p = request->GetPointer();
  int left = static_cast<int>(request->GetSize());
  while (left > 0) {
    int n = stream->write(p, left);
    if (n <= 0) return HTTP_NET_ERROR;
    p += n;
    left -= n;
  }

  int ready = velk::readable(stream->fd(), timeout);
  if (ready == 0) return HTTP_NET_TIMEOUT;
  if (ready < 0) return HTTP_NET_ERROR;

  int fd = stream->fd();
  int bound_ms = timeout > 0 ? timeout : 1;
  set_receive_timeout(fd, bound_ms);
  int result = HTTP_OK;
  unsigned long total = 0;
  char block[kReadBytes];
  for (;;) {
    uint64_t started = gettickcount();
    int n = stream->read(block, sizeof block);
    if (n == 0) {
      result = HTTP_PEER_CLOSED;
      break;
    }
    if (n < 0) {
      result = gettickcount() - started >= static_cast<uint64_t>(bound_ms) ? HTTP_NET_TIMEOUT : HTTP_NET_ERROR;
      break;
    }
    total += static_cast<unsigned long>(n);
    if (total > kMaxAnswerBytes) {
      result = HTTP_INVALID_RESPONSE;
      break;
    }
    const char* end = Render(block, static_cast<unsigned long>(n));
    std::string rest(end, static_cast<size_t>(block + n - end));
    if (State() == STATE_COMPLETE) {
      read_to_end_ = chunked_answer() ? rest == "\r\n" : rest.empty();
      break;
    }
    if (State() == STATE_CONTENT && bodiless_status(respond_.StatusCode())) {
      read_to_end_ = rest.empty();
      break;
    }
  }
  if (stream->fd() == fd) set_receive_timeout(fd, 0);
  return result;
}

}  // namespace http
