// Fuzz target of CHttpParser: the input (after a first byte choosing request
// or response and a block size) is parsed once whole and once in blocks; both
// runs must yield the same messages and stop at the same offset, and Render
// must never answer a position outside the block it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"

namespace {

struct Outcome {
  std::vector<std::string> messages;  // status or URI, headers and body of each
  size_t stopped_at = 0;
  bool operator==(const Outcome& o) const { return messages == o.messages && stopped_at == o.stopped_at; }
};

Outcome Parse(const char* data, size_t size, bool request, size_t block) {
  CRequestHandler rq;
  CRespondHandler rs;
  CHttpHandler* handler = request ? static_cast<CHttpHandler*>(&rq) : &rs;
  CHttpParser parser(handler);
  Outcome out;
  out.stopped_at = size;
  for (size_t pos = 0; pos < size;) {
    size_t n = std::min(block, size - pos);
    const char* p = data + pos;
    const char* e = p + n;
    pos += n;
    while (p < e) {
      const char* r = parser.Render(p, static_cast<unsigned long>(e - p));
      if (r < p || r > e) abort();
      if (parser.State() == CHttpParser::STATE_COMPLETE) {
        std::string m = request ? std::to_string(rq.Method()) + rq.Uri() : std::to_string(rs.StatusCode());
        for (const auto& h : handler->Headers()) m += "\n" + h.first + ":" + h.second;
        m += "\n\n" + std::string(handler->Content(), handler->ContentLength());
        out.messages.push_back(m);
        if (request) rq.Clear();
        else rs.Clear();
        // A message needs at least one byte: more messages than bytes means a loop.
        if (out.messages.size() > size + 1) abort();
      } else if (r != e) {
        out.stopped_at = static_cast<size_t>(r - data);
        return out;
      }
      p = r;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool request = data[0] & 1;
  size_t block = 1 + (data[0] >> 1) % 32;
  const char* text = reinterpret_cast<const char*>(data + 1);
  Outcome whole = Parse(text, size - 1, request, size);
  Outcome split = Parse(text, size - 1, request, block);
  if (!(whole == split)) abort();
  return 0;
}
