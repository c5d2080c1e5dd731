#include "core/codec/base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for anything else ("=" included).
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends decoded bytes up to the caller's room, counting only those written.
class ByteSink {
 public:
  ByteSink(char* out, unsigned long room) : out_(out), room_(room) {}
  void put(int byte) {
    if (written_ < room_) out_[written_++] = static_cast<char>(byte);
  }
  unsigned long written() const { return written_; }

 private:
  char* out_;
  unsigned long room_;
  unsigned long written_ = 0;
};

}  // namespace

void base64_encode(const char* in, unsigned long in_len, char* out, unsigned long out_len) {
  const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
  unsigned long n = 0;
  auto put = [&](char c) {
    if (n < out_len) out[n++] = c;
  };
  for (unsigned long i = 0; i < in_len; i += 3) {
    unsigned long left = in_len - i;
    unsigned v = unsigned(src[i]) << 16;
    if (left > 1) v |= unsigned(src[i + 1]) << 8;
    if (left > 2) v |= src[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    put(left > 2 ? kAlphabet[v & 63] : '=');
  }
  if (n < out_len) out[n] = '\0';
}

bool base64_decode(const char* in, unsigned long in_len, char* out, unsigned long* out_len) {
  ByteSink sink(out, *out_len);
  bool ok = true;
  unsigned long pos = 0;
  while (pos < in_len) {
    // Two alphabet characters open every group and give its first byte.
    int a = sextet(in[pos]);
    int b = pos + 1 < in_len ? sextet(in[pos + 1]) : -1;
    if (a < 0 || b < 0) {
      ok = false;
      break;
    }
    sink.put((a << 2) | (b >> 4));
    if (pos + 2 == in_len) {
      ok = false;
      break;
    }
    // Third character: "==" closing the input, or the second byte.
    if (in[pos + 2] == '=') {
      ok = pos + 4 == in_len && in[pos + 3] == '=';
      break;
    }
    int c = sextet(in[pos + 2]);
    if (c < 0) {
      ok = false;
      break;
    }
    sink.put(((b & 15) << 4) | (c >> 2));
    if (pos + 3 == in_len) {
      ok = false;
      break;
    }
    // Fourth character: "=" closing the input, or the third byte.
    if (in[pos + 3] == '=') {
      ok = pos + 4 == in_len;
      break;
    }
    int d = sextet(in[pos + 3]);
    if (d < 0) {
      ok = false;
      break;
    }
    sink.put(((c & 3) << 6) | d);
    pos += 4;
  }
  *out_len = sink.written();
  return ok;
}
