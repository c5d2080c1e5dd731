// Fuzz target for the text decoders that read what peers and servers send: Base64,
// URL decoding and UTF-8. Besides memory faults it checks that encoders and decoders
// round-trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec/base64.h"
#include "core/codec/url_code.h"
#include "core/codec/utf8_code.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_base64(const std::string& in) {
  // Room for the whole result, and a short room that must be respected.
  std::vector<char> out(in.size() / 4 * 3 + 3);
  unsigned long len = out.size();
  bool ok = base64_decode(in.data(), in.size(), out.data(), &len);
  check(len <= out.size());
  unsigned long short_len = len / 2;
  std::vector<char> small(short_len + 1, '#');
  base64_decode(in.data(), in.size(), small.data(), &short_len);
  check(short_len == len / 2 && small.back() == '#');

  if (ok) {
    std::string text(len / 3 * 4 + 8, '\0');
    base64_encode(out.data(), len, text.data(), text.size());
    // Canonical inputs (zero bits after the data) come back unchanged.
    std::string again(text.c_str());
    std::vector<char> back(len + 3);
    unsigned long back_len = back.size();
    check(base64_decode(again.data(), again.size(), back.data(), &back_len));
    check(back_len == len && std::memcmp(back.data(), out.data(), len) == 0);
  }
  std::string encoded(in.size() / 3 * 4 + 8, '\0');
  base64_encode(in.data(), in.size(), encoded.data(), encoded.size());
  std::vector<char> back(in.size() + 3);
  unsigned long back_len = back.size();
  check(base64_decode(encoded.c_str(), std::strlen(encoded.c_str()), back.data(), &back_len));
  check(back_len == in.size() && std::memcmp(back.data(), in.data(), in.size()) == 0);
}

void fuzz_url(const std::string& in) {
  url_decode(in);
  std::string text(in.c_str());  // url_encode stops at the first NUL
  check(url_decode(url_encode(in)) == text);
}

void fuzz_utf8(const std::string& in) {
  std::string text(in.c_str());
  std::wstring wide = UTF82W(text.c_str());
  std::string narrow = W2UTF8(wide.c_str());
  // Re-decoding our own encoding gives the same wide text up to any decoded NUL.
  std::wstring upto_nul(wide.c_str());
  check(UTF82W(narrow.c_str()) == upto_nul);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  fuzz_base64(in);
  fuzz_url(in);
  fuzz_utf8(in);
  return 0;
}
