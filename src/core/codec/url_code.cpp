#include "core/codec/url_code.h"

#include <cstring>
#include <sstream>

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The escape's two characters read the way `stream >> std::hex >> int` reads them:
// leading white space and a sign are accepted, reading stops at the first non-digit.
bool read_escape(const std::string& two, int& value) {
  std::istringstream in(two);
  in >> std::hex >> value;
  return !in.fail();
}

}  // namespace

std::string url_encode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  size_t len = std::strlen(text.c_str());
  out.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int value = 0;
      if (text.size() - i < 3) return std::string();
      if (!read_escape(text.substr(i + 1, 2), value)) return std::string();
      out += static_cast<char>(static_cast<unsigned char>(value));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
