/*
 * Collects what the HTTP parser reports into handler objects. Headers go into a name-ordered
 * multimap and content into one string, while the request line is split into method, target, path,
 * query and version, or the status line into version, code and reason. Both line parsers mark the
 * whole line as consumed.
 */
#include "protocol/http/http_handler.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace {

const char* FindByte(const char* p, const char* end, char c) {
  return static_cast<const char*>(memchr(p, c, static_cast<size_t>(end - p)));
}

}  // namespace

bool CHttpHandler::OnReceiveHeader(const char* name, const char* value) {
  m_headers.emplace(name, value);
  return true;
}

// Always accepts the whole block, so the parser never meets a refusal from this handler.
bool CHttpHandler::OnReceiveContent(const char* data, unsigned long length, const char** end) {
  m_content.append(data, length);
  if (end != nullptr) *end = data + length;
  return true;
}

const char* CHttpHandler::Header(const char* name, unsigned long index) const {
  if (name == nullptr) return nullptr;
  auto range = m_headers.equal_range(name);
  // index counts down once per step; equal names sit in arrival order within the range.
  for (auto it = range.first; it != range.second; ++it, --index) {
    if (index == 0) return it->second.c_str();
  }
  return nullptr;
}

const char* CHttpHandler::HeaderNoCase(const char* name, unsigned long index) const {
  if (name == nullptr) return nullptr;
  // A linear walk over all headers, because names that differ only in letter case may lie apart in
  // the byte-ordered map.
  for (const auto& header : m_headers) {
    if (strcasecmp(header.first.c_str(), name) != 0) continue;
    if (index == 0) return header.second.c_str();
    --index;
  }
  return nullptr;
}

void CHttpHandler::ClearMessage() {
  m_headers.clear();
  m_content.clear();
}

bool CRequestHandler::OnReceiveProtocol(const char* line, unsigned long length, const char** end) {
  const char* line_end = line + length;
  const char* sp1 = FindByte(line, line_end, ' ');
  if (sp1 == nullptr) return false;
  static const char* const kMethods[] = {"GET", "PUT", "POST", "OPTIONS", "HEAD", "DELETE", "TRACE"};
  size_t mlen = static_cast<size_t>(sp1 - line);
  m_method = METHOD_NONE;
  // kMethods follows the order of MethodCode, so the index is the code; an unknown method leaves
  // METHOD_NONE and the line is still accepted. Example: "GET /a?b=1 HTTP/1.1" gives GET, target
  // "/a?b=1", path "/a", query "b=1".
  for (int i = 0; i < 7; ++i) {
    if (strlen(kMethods[i]) == mlen && memcmp(kMethods[i], line, mlen) == 0) {
      m_method = i;
      break;
    }
  }
  const char* sp2 = FindByte(sp1 + 1, line_end, ' ');
  // Without a second space the line is refused, with m_method already updated.
  if (sp2 == nullptr) return false;
  const char* vb = sp2 + 1;
  const char* ve = line_end;
  TrimCopSpace(vb, ve);
  m_version.assign(vb, ve);
  m_uri.assign(sp1 + 1, sp2);
  size_t q = m_uri.find('?');
  if (q == std::string::npos) {
    m_path = m_uri;
    m_query.clear();
  } else {
    m_path = m_uri.substr(0, q);
    m_query = m_uri.substr(q + 1);
  }
  if (end != nullptr) *end = line_end;
  return true;
}

void CRequestHandler::Clear() {
  ClearMessage();
  m_version.clear();
  m_uri.clear();
  m_path.clear();
  m_query.clear();
  m_method = METHOD_NONE;
}

bool CRespondHandler::OnReceiveProtocol(const char* line, unsigned long length, const char** end) {
  const char* line_end = line + length;
  const char* sp1 = FindByte(line, line_end, ' ');
  if (sp1 == nullptr) return false;
  m_version.assign(line, sp1);
  const char* code = sp1 + 1;
  const char* sp2 = FindByte(code, line_end, ' ');
  long long status = 0;
  // Digits run from after the first space to the second space or the first non-digit. "HTTP/1.1
  // 404 Not Found" gives 404 and reason "Not Found"; "HTTP/1.1 abc" gives 0.
  for (const char* p = code; p < (sp2 ? sp2 : line_end) && *p >= '0' && *p <= '9'; ++p) {
    status = status * 10 + (*p - '0');
    if (status > INT_MAX) status = INT_MAX;  // a code this long is nonsense; keep it in range
  }
  m_status = static_cast<int>(status);
  if (sp2 != nullptr) m_reason.assign(sp2 + 1, line_end);
  else m_reason.clear();
  if (end != nullptr) *end = line_end;
  return true;
}

void CRespondHandler::Clear() {
  ClearMessage();
  m_version.clear();
  m_reason.clear();
  m_status = 0;
}

const char* CRespondHandler::Cookie(const char* name) const {
  if (name == nullptr) return nullptr;
  auto range = m_headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& v = it->second;
    size_t start = 0;
    // Each value is split at ';' and every item holding '=' is checked, attributes included, so a
    // name such as Path also matches an attribute item; after the last item start passes size()
    // and the loop ends.
    while (start <= v.size()) {
      size_t semi = v.find(';', start);
      if (semi == std::string::npos) semi = v.size();
      const char* ib = v.data() + start;
      const char* ie = v.data() + semi;
      const char* eq = FindByte(ib, ie, '=');
      if (eq != nullptr) {
        const char* kb = ib;
        const char* ke = eq;
        TrimCopSpace(kb, ke);
        if (static_cast<size_t>(ke - kb) == strlen(name) && memcmp(kb, name, static_cast<size_t>(ke - kb)) == 0)
          return v.c_str();
      }
      start = semi + 1;
    }
  }
  return nullptr;
}
