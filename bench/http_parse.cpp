// CHttpParser against the nodejs http-parser (http_parser_execute) on the same
// corpus of requests and responses, fed in blocks of 1, 64, 1460 and 16384
// bytes, in the same run. Both sides store what they find the same way (header
// pairs in a multimap, the body appended to one string), so the comparison is
// of parse-and-keep, the work an owner of either parser does.
// Prints MB/s of each and, last, "RATIO http_parse_<size> <ours/peer>" lines.
#include <http_parser.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_result.h"
#include "best_seconds.h"
#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"

namespace {

// Builds 300 requests from a fixed seed, so every run parses the same bytes; each carries the same
// block of headers and a Content-Length, even when it is 0.
std::string MakeRequests() {
  std::string out;
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    // Every third request (i = 0, 3, 6, …, so 100 of them) is a POST with a body of 200 to 2199
    // bytes; the other 200 are GETs with no body.
    std::string body(i % 3 == 0 ? 200 + rng() % 2000 : 0, 'q');
    out += (body.empty() ? "GET" : "POST");
    out += " /api/v1/items/" + std::to_string(i) + "?sort=name&page=" + std::to_string(i % 7) + " HTTP/1.1\r\n";
    out +=
        "Host: service.example.com\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
        "Cookie: session=0123456789abcdef; theme=dark\r\nConnection: keep-alive\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return out;
}

// Builds 300 responses from its own fixed seed; each one's Set-Cookie value differs.
std::string MakeResponses() {
  std::string out;
  std::mt19937 rng(2);
  for (int i = 0; i < 300; ++i) {
    out +=
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 14 Dec 2026 06:00:00 GMT\r\n"
        "Content-Type: application/json\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
        "Set-Cookie: sid=" +
        std::to_string(rng()) + "; Path=/; HttpOnly\r\n";
    // Even responses carry a Content-Length body of 500 to 6499 bytes; odd ones are chunked into
    // four chunks of 100 to 1599 bytes each.
    if (i % 2 == 0) {
      std::string body(500 + rng() % 6000, 'r');
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (int c = 0; c < 4; ++c) {
        std::string chunk(100 + rng() % 1500, 'c');
        char size[16];
        // The chunk size is written in hex, as chunked encoding needs: a 1000-byte chunk gets
        // "3e8\r\n".
        snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
      }
      out += "0\r\n\r\n";
    }
  }
  return out;
}

// Ours, fed like an owner feeds it; answers the number of messages.
size_t RunOurs(const std::string& bytes, bool request, size_t block) {
  // Both handlers are built, and the direction picks which one the parser feeds and which one is
  // cleared after each message.
  CRequestHandler rq;
  CRespondHandler rs;
  CHttpHandler* handler = request ? static_cast<CHttpHandler*>(&rq) : &rs;
  CHttpParser parser(handler);
  size_t messages = 0;
  // Bytes still to pass over before the next Render; the count can run across block edges, so with
  // blocks of 1 byte its two bytes are dropped from two blocks.
  size_t skip = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t n = std::min(block, bytes.size() - pos);
    const char* p = bytes.data() + pos;
    const char* e = p + n;
    pos += n;
    while (p < e) {
      size_t s = std::min(skip, static_cast<size_t>(e - p));
      p += s;
      skip -= s;
      if (p == e) break;
      // Render returns where it stopped; the loop goes on from there, so a block that ends one
      // message and starts the next is fed twice.
      const char* r = parser.Render(p, static_cast<unsigned long>(e - p));
      if (parser.State() == CHttpParser::STATE_COMPLETE) {
        ++messages;
        // After a response with Transfer-Encoding completes, the next two bytes are passed over
        // rather than given to Render.
        if (!request && handler->Header("Transfer-Encoding", 0) != nullptr) skip = 2;
        if (request) rq.Clear();
        else rs.Clear();
      } else if (r != e) {
        return messages;
      }
      p = r;
    }
  }
  return messages;
}

// The peer hands out names, values and the URL in pieces cut at block edges, so they are appended
// here until a pair or message is whole.
struct PeerState {
  std::multimap<std::string, std::string> headers;
  std::string url, field, value, body;
  bool in_value = false;
  size_t messages = 0;
};

size_t RunPeer(const std::string& bytes, bool request, size_t block) {
  // The callbacks are built once and shared by every call; each run's state reaches them through
  // parser.data.
  static http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = [](http_parser* p, const char* at, size_t n) {
      static_cast<PeerState*>(p->data)->url.append(at, n);
      return 0;
    };
    s.on_header_field = [](http_parser* p, const char* at, size_t n) {
      auto* st = static_cast<PeerState*>(p->data);
      // A field callback that comes after a value starts a new pair, so the finished pair is
      // stored first; without a value in between, it continues a name cut at a block edge.
      if (st->in_value) {
        st->headers.emplace(st->field, st->value);
        st->field.clear();
        st->value.clear();
        st->in_value = false;
      }
      st->field.append(at, n);
      return 0;
    };
    s.on_header_value = [](http_parser* p, const char* at, size_t n) {
      auto* st = static_cast<PeerState*>(p->data);
      st->in_value = true;
      st->value.append(at, n);
      return 0;
    };
    s.on_headers_complete = [](http_parser* p) {
      auto* st = static_cast<PeerState*>(p->data);
      // The last header pair has no field after it, so it is stored here.
      if (st->in_value) st->headers.emplace(st->field, st->value);
      st->field.clear();
      st->value.clear();
      st->in_value = false;
      return 0;
    };
    s.on_body = [](http_parser* p, const char* at, size_t n) {
      static_cast<PeerState*>(p->data)->body.append(at, n);
      return 0;
    };
    // Clearing after each message keeps one message's data at a time, as ours does with Clear.
    s.on_message_complete = [](http_parser* p) {
      auto* st = static_cast<PeerState*>(p->data);
      ++st->messages;
      st->headers.clear();
      st->url.clear();
      st->body.clear();
      return 0;
    };
    return s;
  }();
  http_parser parser;
  http_parser_init(&parser, request ? HTTP_REQUEST : HTTP_RESPONSE);
  PeerState state;
  parser.data = &state;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t n = std::min(block, bytes.size() - pos);
    // A return shorter than the block means the peer hit an error; the count then stops short.
    if (http_parser_execute(&parser, &settings, bytes.data() + pos, n) != n) break;
    pos += n;
  }
  return state.messages;
}

void Measure() {
  const std::string requests = MakeRequests();
  const std::string responses = MakeResponses();
  const double megabytes = (requests.size() + responses.size()) / 1e6;
  std::vector<std::pair<size_t, double>> ratios;
  for (size_t block : {size_t{1}, size_t{64}, size_t{1460}, size_t{16384}}) {
    // Blocks of 1 byte take 2 repetitions instead of 10, to bound the run time.
    const int reps = block == 1 ? 2 : 10;
    size_t ours_count = 0, peer_count = 0;
    double ours = best_seconds([&] {
      for (int i = 0; i < reps; ++i) ours_count = RunOurs(requests, true, block) + RunOurs(responses, false, block);
    });
    double peer = best_seconds([&] {
      for (int i = 0; i < reps; ++i) peer_count = RunPeer(requests, true, block) + RunPeer(responses, false, block);
    });
    // 600 is the 300 requests plus the 300 responses; the count must match for both sides.
    if (ours_count != peer_count || ours_count != 600) {
      throw CouldNotMeasure("message counts differ: ours " + std::to_string(ours_count) + ", http-parser " +
                            std::to_string(peer_count));
    }
    printf("block %5zu: CHttpParser %8.1f MB/s, http_parser_execute %8.1f MB/s\n", block, megabytes * reps / ours,
           megabytes * reps / peer);
    // The ratio is the peer's seconds over ours, so above 1 means ours is faster: 0.2 s against
    // 0.1 s gives 2.0.
    ratios.emplace_back(block, peer / ours);
  }
  for (const auto& r : ratios) PrintRatio("http_parse_" + std::to_string(r.first), r.second);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
