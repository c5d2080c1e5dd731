// ParseOutsideXml: the padded copy, the depth scan that follows TinyXML's
// parser, and the parse itself.
#include "protocol/xml/outside_xml.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

namespace {

// Zero bytes after the copied text. Where TinyXML steps over the text's NUL
// it lands at most a few bytes further (a 4-byte character's lead byte, an
// end marker "-->" or "]]>" skipped unseen, two bytes of byte-order-mark
// look-ahead) and stops at the next NUL: 64 leaves room to spare.
constexpr size_t kPadding = 64;

// TinyXML's table of UTF-8 sequence lengths by lead byte: 2 for C2..DF, 3 for
// E0..EF, 4 for F0..F4, 1 for every other byte.
int Utf8Length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

// TinyXML's character classes, with the same C library calls (so the same
// answers in any locale).
bool IsWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r'; }
bool IsAlpha(unsigned char b) { return b < 127 ? std::isalpha(b) != 0 : true; }
bool IsAlphaNum(unsigned char b) { return b < 127 ? std::isalnum(b) != 0 : true; }

// Follows TinyXML 2.6's parser step by step over the padded text, to learn
// how deep its recursion goes before it runs. Each member is the TinyXML
// function of that name and answers where TinyXML's would go on, or null
// where TinyXML's answers 0 (which ends the whole parse). TinyXML's own
// recursion (element, its content, a child element, ...) is followed by
// recursion here, cut off one level past kOutsideXmlMaxDepth.
// One thing is not followed: a repeated attribute name ends TinyXML's parse,
// while the scan reads on. Reading on past TinyXML's end can only find more
// depth than TinyXML reaches, never less, so the bound still holds.
class DepthScan {
 public:
  explicit DepthScan(OutsideXmlEncoding encoding)
      : m_encoding(encoding == OutsideXmlEncoding::kUtf8 ? kUtf8 : kUnknown),
        m_condense(TiXmlBase::IsWhiteSpaceCondensed()) {}

  // The deepest element nesting reached; above kOutsideXmlMaxDepth: too deep.
  int Run(const char* p) {
    Document(p);
    return m_deepest;
  }

 private:
  enum Encoding { kUnknown, kUtf8, kLegacy };  // TinyXML's, for what it decides
  enum Kind { kNone, kDeclaration, kComment, kCdata, kUnknownNode, kElement };

  bool Utf8() const { return m_encoding == kUtf8; }

  int ToLower(int v) const {
    if (Utf8()) return v < 128 ? std::tolower(v) : v;
    return std::tolower(v);
  }

  bool Equal(const char* p, const char* tag, bool ignore_case) const {
    if (p == nullptr || *p == '\0') return false;
    if (ignore_case) {
      while (*p && *tag && ToLower(*p) == ToLower(*tag)) ++p, ++tag;
    } else {
      while (*p && *tag && *p == *tag) ++p, ++tag;
    }
    return *tag == '\0';
  }

  const char* SkipWhite(const char* p) const {
    if (p == nullptr || *p == '\0') return nullptr;
    if (Utf8()) {
      while (*p) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        // Byte-order marks and the two non-characters EF BF BE, EF BF BF.
        if (u[0] == 0xef && ((u[1] == 0xbb && u[2] == 0xbf) || (u[1] == 0xbf && (u[2] == 0xbe || u[2] == 0xbf)))) {
          p += 3;
          continue;
        }
        if (IsWhite(*p) || *p == '\n' || *p == '\r') {
          ++p;
        } else {
          break;
        }
      }
    } else {
      while ((*p && IsWhite(*p)) || *p == '\n' || *p == '\r') ++p;
    }
    return p;
  }

  static const char* ReadName(const char* p) {
    if (p == nullptr || *p == '\0' || !(IsAlpha(static_cast<unsigned char>(*p)) || *p == '_')) return nullptr;
    while (p && *p &&
           (IsAlphaNum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.' || *p == ':')) {
      ++p;
    }
    return p;
  }

  // A character reference may jump far: TinyXML checks only the digits right
  // of the last "x" (or "#") before the ";".
  const char* GetEntity(const char* p, std::string* out) const {
    if (p[1] && p[1] == '#' && p[2]) {
      unsigned long ucs = 0;
      unsigned mult = 1;
      const char* q;
      if (p[2] == 'x') {
        if (!p[3]) return nullptr;
        q = std::strchr(p + 3, ';');
        if (q == nullptr || !*q) return nullptr;
        const char* end = q;
        for (--q; *q != 'x'; --q, mult *= 16) {
          if (*q >= '0' && *q <= '9') {
            ucs += mult * static_cast<unsigned>(*q - '0');
          } else if (*q >= 'a' && *q <= 'f') {
            ucs += mult * static_cast<unsigned>(*q - 'a' + 10);
          } else if (*q >= 'A' && *q <= 'F') {
            ucs += mult * static_cast<unsigned>(*q - 'A' + 10);
          } else {
            return nullptr;
          }
        }
        q = end;
      } else {
        q = std::strchr(p + 2, ';');
        if (q == nullptr || !*q) return nullptr;
        const char* end = q;
        for (--q; *q != '#'; --q, mult *= 10) {
          if (*q < '0' || *q > '9') return nullptr;
          ucs += mult * static_cast<unsigned>(*q - '0');
        }
        q = end;
      }
      // Only texts read before the encoding is settled are kept (the
      // declaration's encoding), and those read byte-wise.
      if (out != nullptr && !Utf8()) out->push_back(static_cast<char>(ucs));
      return q + 1;
    }
    static const struct {
      const char* text;
      char value;
    } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& e : kNamed) {
      size_t n = std::strlen(e.text);
      if (std::strncmp(e.text, p, n) == 0) {
        if (out != nullptr) out->push_back(e.value);
        return p + n;
      }
    }
    return p + 1;  // an unknown "&" adds nothing
  }

  // Steps over one character: a UTF-8 sequence by its lead byte alone (over a
  // NUL too, which is why the text is padded).
  const char* GetChar(const char* p, std::string* out) const {
    const int length = Utf8() ? Utf8Length(static_cast<unsigned char>(*p)) : 1;
    if (length == 1) {
      if (*p == '&') return GetEntity(p, out);
      if (out != nullptr) out->push_back(*p);
      return p + 1;
    }
    if (out != nullptr) {
      for (int i = 0; p[i] && i < length; ++i) out->push_back(p[i]);
    }
    return p + length;
  }

  const char* ReadText(const char* p, bool trim, const char* end, std::string* out) const {
    if (!trim || !m_condense) {
      while (p && *p && !Equal(p, end, false)) p = GetChar(p, out);
    } else {
      bool white = false;
      p = SkipWhite(p);
      while (p && *p && !Equal(p, end, false)) {
        if (*p == '\r' || *p == '\n' || IsWhite(*p)) {
          white = true;
          ++p;
        } else {
          if (white && out != nullptr) out->push_back(' ');
          white = false;
          p = GetChar(p, out);
        }
      }
    }
    if (p) p += std::strlen(end);  // past the NUL when `end` never came
    return p;
  }

  const char* Attribute(const char* p, std::string* value) const {
    p = SkipWhite(p);
    if (!p || !*p) return nullptr;
    p = ReadName(p);
    if (!p || !*p) return nullptr;
    p = SkipWhite(p);
    if (!p || !*p || *p != '=') return nullptr;
    p = SkipWhite(p + 1);
    if (!p || !*p) return nullptr;
    if (*p == '\'' || *p == '"') {
      const char end[2] = {*p, '\0'};
      return ReadText(p + 1, false, end, value);
    }
    while (p && *p && !IsWhite(*p) && *p != '\n' && *p != '\r' && *p != '/' && *p != '>') {
      if (*p == '\'' || *p == '"') return nullptr;
      if (value != nullptr) value->push_back(*p);
      ++p;
    }
    return p;
  }

  Kind Identify(const char* p) const {
    p = SkipWhite(p);
    if (!p || !*p || *p != '<') return kNone;
    if (Equal(p, "<?xml", true)) return kDeclaration;
    if (Equal(p, "<!--", false)) return kComment;
    if (Equal(p, "<![CDATA[", false)) return kCdata;
    if (Equal(p, "<!", false)) return kUnknownNode;
    if (IsAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_') return kElement;
    return kUnknownNode;
  }

  const char* Declaration(const char* p, std::string* encoding) const {
    p = SkipWhite(p);
    if (!p || !*p || !Equal(p, "<?xml", true)) return nullptr;
    p += 5;
    encoding->clear();
    while (p && *p) {
      if (*p == '>') return p + 1;
      p = SkipWhite(p);
      if (Equal(p, "version", true) || Equal(p, "standalone", true)) {
        p = Attribute(p, nullptr);
      } else if (Equal(p, "encoding", true)) {
        encoding->clear();
        p = Attribute(p, encoding);
      } else {
        while (p && *p && *p != '>' && !IsWhite(*p)) ++p;
      }
    }
    return nullptr;
  }

  const char* Comment(const char* p) const {
    p = SkipWhite(p);
    if (!Equal(p, "<!--", false)) return nullptr;
    p += 4;
    while (p && *p && !Equal(p, "-->", false)) ++p;
    if (p) p += 3;
    return p;
  }

  const char* Unknown(const char* p) const {
    p = SkipWhite(p);
    if (!p || !*p || *p != '<') return nullptr;
    ++p;
    while (p && *p && *p != '>') ++p;
    return *p == '>' ? p + 1 : p;
  }

  const char* Text(const char* p, bool cdata) const {
    if (cdata || Equal(p, "<![CDATA[", false)) {
      if (!Equal(p, "<![CDATA[", false)) return nullptr;
      p += 9;
      while (p && *p && !Equal(p, "]]>", false)) ++p;
      return ReadText(p, false, "]]>", nullptr);
    }
    p = ReadText(p, true, "<", nullptr);
    return p ? p - 1 : nullptr;
  }

  const char* Node(Kind kind, const char* p, int depth) {
    std::string ignored;
    switch (kind) {
      case kDeclaration:
        return Declaration(p, &ignored);
      case kComment:
        return Comment(p);
      case kCdata:
        return Text(p, true);
      case kUnknownNode:
        return Unknown(p);
      case kElement:
        return Element(p, depth + 1);
      case kNone:
        break;
    }
    return nullptr;
  }

  // One element at nesting `depth` (the top element is 1): TinyXML's
  // TiXmlElement::Parse, which recurses through ReadValue.
  const char* Element(const char* p, int depth) {
    if (depth > m_deepest) m_deepest = depth;
    if (depth > kOutsideXmlMaxDepth) return nullptr;  // too deep: the scan ends
    p = SkipWhite(p);
    if (!p || !*p || *p != '<') return nullptr;
    p = SkipWhite(p + 1);
    const char* name = p;
    p = ReadName(p);
    if (!p || !*p) return nullptr;
    const std::string end_tag = "</" + std::string(name, p);  // then white space and ">"
    while (p && *p) {
      p = SkipWhite(p);
      if (!p || !*p) return nullptr;
      if (*p == '/') {
        ++p;
        return *p == '>' ? p + 1 : nullptr;
      }
      if (*p == '>') {
        p = ReadValue(p + 1, depth);
        if (!p || !*p || !Equal(p, end_tag.c_str(), false)) return nullptr;
        p = SkipWhite(p + end_tag.size());
        return p && *p == '>' ? p + 1 : nullptr;
      }
      p = Attribute(p, nullptr);
      if (!p || !*p) return nullptr;
    }
    return p;
  }

  const char* ReadValue(const char* p, int depth) {
    const char* with_white = p;
    p = SkipWhite(p);
    while (p && *p) {
      if (*p != '<') {
        p = Text(m_condense ? p : with_white, false);
      } else {
        if (Equal(p, "</", false)) return p;
        Kind kind = Identify(p);
        if (kind == kNone) return nullptr;
        p = Node(kind, p, depth);
      }
      if (m_deepest > kOutsideXmlMaxDepth) return nullptr;
      with_white = p;
      p = SkipWhite(p);
    }
    return p;
  }

  void Document(const char* p) {
    if (!p || !*p) return;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (m_encoding == kUnknown && u[0] == 0xef && u[1] == 0xbb && u[2] == 0xbf) m_encoding = kUtf8;
    p = SkipWhite(p);
    while (p && *p) {
      Kind kind = Identify(p);
      if (kind == kNone) break;
      std::string declared;
      p = kind == kDeclaration ? Declaration(p, &declared) : Node(kind, p, 0);
      if (m_deepest > kOutsideXmlMaxDepth) return;
      // The first declaration settles an encoding the caller left open.
      if (m_encoding == kUnknown && kind == kDeclaration) {
        const bool utf8 =
            declared.empty() || Equal(declared.c_str(), "UTF-8", true) || Equal(declared.c_str(), "UTF8", true);
        m_encoding = utf8 ? kUtf8 : kLegacy;
      }
      p = SkipWhite(p);
    }
  }

  Encoding m_encoding;
  const bool m_condense;  // TinyXML's white-space setting
  int m_deepest = 0;
};

// The text followed by kPadding zero bytes, in a buffer of exactly that size.
std::unique_ptr<char[]> PaddedCopy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + kPadding]());
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

}  // namespace

int OutsideXmlDepth(const std::string& text, OutsideXmlEncoding encoding) {
  std::unique_ptr<char[]> copy = PaddedCopy(text);
  return DepthScan(encoding).Run(copy.get());
}

bool ParseOutsideXml(const std::string& text, TiXmlDocument* document, OutsideXmlEncoding encoding) {
  std::unique_ptr<char[]> copy = PaddedCopy(text);
  if (DepthScan(encoding).Run(copy.get()) > kOutsideXmlMaxDepth) return false;
  document->Parse(copy.get(), nullptr,
                  encoding == OutsideXmlEncoding::kUtf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_UNKNOWN);
  return !document->Error();
}

int XmlTreeDepth(const TiXmlNode& node) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack = {{&node, 0}};
  while (!stack.empty()) {
    auto [parent, depth] = stack.back();
    stack.pop_back();
    for (const TiXmlNode* child = parent->FirstChild(); child != nullptr; child = child->NextSibling()) {
      const int d = depth + (child->ToElement() != nullptr ? 1 : 0);
      if (d > deepest) deepest = d;
      stack.push_back({child, d});
    }
  }
  return deepest;
}
