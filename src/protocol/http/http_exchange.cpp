/*
 * Runs one HTTP exchange on a blocking stream. It writes the request the subclass generates, waits
 * for the answer and feeds it block by block to the parser until a message is complete. It then
 * records whether the reading ended exactly with the answer, so the connection may carry another
 * request.
 */
#include "protocol/http/http_exchange.h"

#include <strings.h>

#include "core/base/tick.h"
#include "core/socket/velk_socket.h"

namespace http {

namespace {

// Answers to which no content follows, whatever the head says.
bool bodiless_status(int status) { return status == 204 || status == 304; }

}  // namespace

// Any Transfer-Encoding value other than identity, in any letter case, counts as chunked, as the
// parser's OnChunk also decides.
bool http_exchange::chunked_answer() const {
  for (unsigned long i = 0; const char* coding = respond_.HeaderNoCase("Transfer-Encoding", i); ++i) {
    if (strcasecmp(coding, "identity") != 0) return true;
  }
  return false;
}

int http_exchange::call(velk::istream* stream, int timeout) {
  read_to_end_ = false;
  if (stream == nullptr) return HTTP_INVALID_ARGUMENT;
  // The engine sets its call's deadline on the stream; alone, an exchange
  // keeps to one of its own.
  const bool own_deadline = stream->deadline() == 0;
  // A timeout of zero or less still gives a 1 ms deadline; the deadline set here is removed
  // afterwards, so the stream carries none into its next use.
  if (own_deadline) stream->set_deadline(gettickcount() + static_cast<uint64_t>(timeout > 0 ? timeout : 1));
  int result = exchange(stream);
  if (own_deadline) stream->set_deadline(0);
  return result;
}

int http_exchange::exchange(velk::istream* stream) {
  // A failure once the deadline has passed is the call's time-out.
  auto failed = [stream] { return stream->deadline_passed() ? HTTP_NET_TIMEOUT : HTTP_NET_ERROR; };
  CRefObj<IBuffer> request = generate_request();
  if (!request) return HTTP_NET_ERROR;
  const char* p = request->GetPointer();
  int left = static_cast<int>(request->GetSize());
  while (left > 0) {
    int n = stream->write(p, left);
    if (n <= 0) return failed();
    p += n;
    left -= n;
  }

  int ready = velk::readable(stream->fd(), stream->wait_ms(-1));
  if (ready == 0) return HTTP_NET_TIMEOUT;
  if (ready < 0) return HTTP_NET_ERROR;

  unsigned long total = 0;
  char block[kReadBytes];
  for (;;) {
    int n = stream->read(block, sizeof block);
    if (n == 0) return HTTP_PEER_CLOSED;
    if (n < 0) return failed();
    total += static_cast<unsigned long>(n);
    if (total > kMaxAnswerBytes) return HTTP_INVALID_RESPONSE;
    const char* end = Render(block, static_cast<unsigned long>(n));
    // Bytes of this block the parser did not take; they only decide read_to_end_ and are not kept.
    std::string rest(end, static_cast<size_t>(block + n - end));
    if (State() == STATE_COMPLETE) {
      read_to_end_ = chunked_answer() ? rest == "\r\n" : rest.empty();
      return HTTP_OK;
    }
    if (State() == STATE_CONTENT && bodiless_status(respond_.StatusCode())) {
      read_to_end_ = rest.empty();
      return HTTP_OK;
    }
  }
}

}  // namespace http
