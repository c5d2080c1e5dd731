/*
 * Turns one HTTP message, fed in blocks split anywhere, into handler calls. The line-based base
 * parser reads the first line and headers through ParserLine, which passes them to the handler,
 * while the table of GetParserMessageMap routes Content-Length and Transfer-Encoding to the
 * framing handlers. Once the head is complete, ParserMessage delivers the content itself, by
 * length or chunk by chunk, and returns where it stopped. A failure stays until Reset; after a
 * completed message the next call starts a new one.
 */
#include "protocol/http/http_parser.h"

#include <strings.h>
#include <cstring>

namespace {

using MapEntry = COPMapEntry<CHttpParser, 1>;

// Lengths and chunk sizes must stay below kNoContentLength, which marks
// "no length given".
constexpr int64_t kMaxLength = CHttpParser::kNoContentLength - 1;

// Leading blanks skipped, then decimal digits up to the first other byte; no
// digit gives 0. False when the number is beyond kMaxLength.
bool ReadDecimal(const char* p, const char* end, int64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    // Checks that v*10+d stays within kMaxLength before computing it, so the value never reaches
    // kNoContentLength or overflows.
    if (v > (kMaxLength - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading hexadecimal digits (an extension after them is ignored); no digit
// gives 0. False when the number is beyond kMaxLength.
bool ReadHex(const char* p, const char* end, int64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  int64_t v = 0;
  // Stops at the first byte that is not hex, so "1a;ext" gives 26.
  for (int d; p < end && (d = HexDigit(*p)) >= 0; ++p) {
    if (v > (kMaxLength - d) / 16) return false;
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

}  // namespace

CHttpParser::CHttpParser(IHttpHandler* handler) : m_handler(handler) {}

CHttpParser::~CHttpParser() = default;

const COPMapEntryHead<1>* CHttpParser::GetParserMessageMap(unsigned long& entry_size) const {
  // Header names paired with the framing handlers and ended by a null entry; OnParserMessage calls
  // the entry at the index it is given.
  static const MapEntry kMap[] = {
      {{{"Content-Length"}, 1}, &CHttpParser::OnContentLength},
      {{{"Transfer-Encoding"}, 1}, &CHttpParser::OnChunk},
      {{{nullptr}, 0}, nullptr},
  };
  entry_size = sizeof(MapEntry);
  return kMap;
}

bool CHttpParser::OnParserMessage(unsigned long index, const char* value, unsigned long length) {
  unsigned long entry_size = 0;
  const MapEntry* map = static_cast<const MapEntry*>(GetParserMessageMap(entry_size));
  const MapEntry& e = map[index];
  return (this->*e.handler)(e.names, value, length);
}

IHttpHandler* CHttpParser::Handler(IHttpHandler* handler) {
  IHttpHandler* old = m_handler;
  m_handler = handler;
  return old;
}

const char* CHttpParser::Render(const char* data, unsigned long length) { return ParserMessage(data, length); }

void CHttpParser::Reset() {
  ResetFraming();
  m_state = STATE_FIRST_LINE;
  // Only a full Reset clears a failure; ResetFraming, used between messages, leaves it.
  m_failed = false;
  m_line.clear();
}

void CHttpParser::ResetFraming() {
  m_chunked = false;
  m_firstLineSeen = false;
  m_headComplete = false;
  m_contentLength = kNoContentLength;
  m_chunkSize = -1;
  m_received = 0;
  m_stop = false;
}

void CHttpParser::Fail() {
  m_failed = true;
  m_stop = true;
}

bool CHttpParser::OnContentLength(const char* const*, const char* value, unsigned long length) {
  int64_t n = 0;
  if (!ReadDecimal(value, value + length, &n)) {
    Fail();
    return false;
  }
  // Content-Length turns chunking off and OnChunk turns it on, so whichever of the two arrives
  // last decides the framing.
  m_chunked = false;
  m_received = 0;
  m_contentLength = n;
  return true;
}

bool CHttpParser::OnChunk(const char* const*, const char* value, unsigned long length) {
  const char* b = value;
  const char* e = value + length;
  TrimCopSpace(b, e);
  static const char kIdentity[] = "identity";
  size_t n = static_cast<size_t>(e - b);
  // Only an exact identity, in any case, leaves the flag; "gzip, chunked" sets it.
  if (!(n == sizeof kIdentity - 1 && strncasecmp(b, kIdentity, n) == 0)) m_chunked = true;
  return true;
}

bool CHttpParser::ParserLine(const std::string& line) {
  if (!m_firstLineSeen) {
    m_state = STATE_PROTOCOL;
    m_firstLineSeen = true;
    const char* b = line.data();
    const char* e = b + line.size();
    TrimCopSpace(b, e);
    m_value.assign(b, e);
    const char* end = m_value.data();
    // A refused first line only sets m_stop; the state still moves on to headers.
    if (!m_handler->OnReceiveProtocol(m_value.c_str(), static_cast<unsigned long>(m_value.size()), &end)) m_stop = true;
    m_state = STATE_HEADERS;
    return true;
  }
  if (!m_headComplete) {
    if (!line.empty()) {
      const char* b = line.data();
      const char* e = b + line.size();
      TrimCopSpace(b, e);
      const char* colon = static_cast<const char*>(memchr(b, ':', static_cast<size_t>(e - b)));
      // Without a colon the whole trimmed line is taken as both name and value.
      const char* nb = b;
      const char* ne = colon ? colon : e;
      const char* vb = colon ? colon + 1 : b;
      const char* ve = e;
      TrimCopSpace(nb, ne);
      TrimCopSpace(vb, ve);
      if (ne > nb) {
        m_name.assign(nb, ne);
        m_value.assign(vb, ve);
        m_handler->OnReceiveHeader(m_name.c_str(), m_value.c_str());
      }
      // The blank line that ends the head arrives starting with '\r'; it completes the head and
      // stops the base, so ParserMessage takes over the content.
      if (line[0] == '\r') {
        m_state = STATE_HEADERS;
        m_headComplete = true;
        m_stop = true;
      }
    }
    return CCOPParser_T<1>::ParserLine(line);
  }
  // After the head, a chunked line not starting with '\r' is a size line; the '\r' line after each
  // chunk's data only goes to the base.
  if (m_chunked && (line.empty() || line[0] != '\r')) {
    m_received = 0;
    int64_t size = 0;
    if (!ReadHex(line.data(), line.data() + line.size(), &size)) {
      Fail();
      return false;
    }
    m_chunkSize = size;
    m_stop = true;
  }
  bool fired = CCOPParser_T<1>::ParserLine(line);
  // A framing header among the chunk lines that ends chunking takes effect at
  // once, so the outcome never depends on how the bytes were split.
  if (!m_chunked) m_stop = true;
  return fired;
}

const char* CHttpParser::Deliver(const char* p, unsigned long length, bool* refused) {
  const char* end = p;
  *refused = !m_handler->OnReceiveContent(p, length, &end);
  return *refused ? end : p + length;
}

const char* CHttpParser::UnchunkedContent(const char* p, const char* block_end) {
  bool refused = false;
  int64_t r = block_end - p;
  int64_t need = m_contentLength - m_received;
  // Content-Length 0 completes without taking a byte; with no length given, need stays near
  // kNoContentLength and every block is taken as content.
  if (m_contentLength == 0) {
    ResetFraming();
    m_state = STATE_COMPLETE;
    return p;
  }
  // Example: length 10 fed as 4 then 6 completes on the second block; a block of 15 with 6 needed
  // delivers 6 and returns the point after them.
  if (r == need) {
    ResetFraming();
    m_state = STATE_COMPLETE;
    return Deliver(p, static_cast<unsigned long>(r), &refused);
  }
  if (r < need) {
    m_received += r;
    return Deliver(p, static_cast<unsigned long>(r), &refused);
  }
  const char* end = Deliver(p, static_cast<unsigned long>(need), &refused);
  if (refused) return end;
  ResetFraming();
  m_state = STATE_COMPLETE;
  return end;
}

const char* CHttpParser::ParserMessage(const char* data, unsigned long length) {
  // Nothing is consumed without a handler or after a failure.
  if (m_handler == nullptr || m_failed) return data;
  if (m_state == STATE_COMPLETE) m_state = STATE_FIRST_LINE;

  const char* p = data;
  const char* block_end = data + length;
  if (!m_headComplete) {
    const char* r = CCOPParser_T<1>::ParserMessage(data, length);
    if (!m_headComplete || m_failed) return r;
    p = r;
  }
  m_state = STATE_CONTENT;
  bool refused = false;

  // Chunked: one pass per chunk, so a block of many small chunks costs no
  // stack depth.
  for (;;) {
    if (!m_chunked) return UnchunkedContent(p, block_end);
    m_stop = false;
    if (m_chunkSize < 0) {
      const char* r = CCOPParser_T<1>::ParserMessage(p, static_cast<unsigned long>(block_end - p));
      if (m_failed) return r;
      p = r;
      // A Content-Length among the chunk lines switches to length framing within this same call.
      if (!m_chunked) continue;
      if (m_chunkSize < 0) return r;
    }
    if (m_chunkSize == 0) {
      ResetFraming();
      m_state = STATE_COMPLETE;
      return p;
    }
    int64_t r = block_end - p;
    int64_t need = m_chunkSize - m_received;
    if (r <= need) {
      m_received += r;
      const char* end = Deliver(p, static_cast<unsigned long>(r), &refused);
      if (refused) return end;
      // A chunk that ends exactly at the block's end sets size -1, so the next block begins by
      // reading lines again.
      if (r == need) {
        m_chunkSize = -1;
        m_received = 0;
      }
      return end;
    }
    const char* end = Deliver(p, static_cast<unsigned long>(need), &refused);
    if (refused) return end;
    m_chunkSize = -1;
    m_received = 0;
    p = end;
  }
}
