/*
 * Masks secret values in text before it is shown. RedactSecrets walks the tags of an XML text: it
 * copies each tag unchanged and replaces the content that follows a start tag whose element name
 * or "name" attribute passes IsSecretName. RedactRequestSecrets splits an HTTP request into
 * request line, headers and body. Through RedactParameters it masks secret-named values in the
 * query and in a one-line form body, and it blanks credential headers.
 */
#include "protocol/http/secret_redaction.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

// Matched as case-insensitive substrings anywhere in a name, so "userPassword" and "access_token"
// both count.
constexpr const char* kSecretWords[] = {"pass", "pwd", "psw", "auth", "secret", "token"};
constexpr char kMask[] = "***";

// Quotes and '?' count as name characters here, so callers that must exclude them check for them
// separately.
bool IsNameChar(char c) {
  return c != '\0' && !std::isspace(static_cast<unsigned char>(c)) && c != '/' && c != '>' && c != '=';
}

// The value of the attribute `name` inside a start tag's text (between the
// element name and ">"); empty when absent.
std::string AttributeValue(const std::string& tag, const std::string& name) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && !IsNameChar(tag[i])) ++i;
    size_t start = i;
    while (i < tag.size() && IsNameChar(tag[i])) ++i;
    std::string attr = tag.substr(start, i - start);
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // An attribute without '=' is skipped; so is an unquoted value, whose text is then read as the
    // next attribute name.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    char quote = tag[i++];
    size_t end = tag.find(quote, i);
    if (end == std::string::npos) return std::string();
    // For ` type="x" name="pwd"` the first pair is passed over at its closing quote and the second
    // answers "pwd".
    if (attr == name) return tag.substr(i, end - i);
    i = end + 1;
  }
  return std::string();
}

}  // namespace

bool IsSecretName(const std::string& name) {
  for (const char* word : kSecretWords) {
    size_t n = std::char_traits<char>::length(word);
    for (size_t i = 0; i + n <= name.size(); ++i) {
      if (strncasecmp(name.c_str() + i, word, n) == 0) return true;
    }
  }
  return false;
}

std::string RedactSecrets(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('<', pos);
    if (open == std::string::npos) break;
    size_t close = text.find('>', open);
    if (close == std::string::npos) break;
    // Everything up to and including this tag's '>' is copied before any decision, so only element
    // content is ever replaced.
    out.append(text, pos, close + 1 - pos);
    pos = close + 1;
    size_t name_start = open + 1;
    // Closing tags, declarations, processing instructions and a '<' followed by a space are copied
    // without masking their content.
    if (name_start >= close || !IsNameChar(text[name_start]) || text[name_start] == '?' || text[name_start] == '!') {
      continue;
    }
    if (text[close - 1] == '/') continue;  // an empty element has nothing to hide
    size_t name_end = name_start;
    while (name_end < close && IsNameChar(text[name_end])) ++name_end;
    std::string element = text.substr(name_start, name_end - name_start);
    std::string attrs = text.substr(name_end, close - name_end);
    // Example: "<pwd>abc</pwd>" copies "<pwd>", finds content "abc" up to the '<' of "</pwd>",
    // appends "***" and resumes at that '<', giving "<pwd>***</pwd>".
    if (!IsSecretName(element) && !IsSecretName(AttributeValue(attrs, "name"))) continue;
    // The content runs to the next tag; CDATA sections are part of it.
    size_t content_end = pos;
    for (;;) {
      content_end = text.find('<', content_end);
      // A CDATA section is skipped whole, so a '<' inside it does not end the content; an
      // unterminated one makes the content run to the end of the text.
      if (content_end == std::string::npos || text.compare(content_end, 9, "<![CDATA[") != 0) break;
      size_t cdata_end = text.find("]]>", content_end);
      content_end = cdata_end == std::string::npos ? std::string::npos : cdata_end + 3;
      if (content_end == std::string::npos) break;
    }
    if (content_end == std::string::npos) content_end = text.size();
    // Empty content, as in "<pwd></pwd>", gets no mask.
    if (content_end > pos) out += kMask;
    pos = content_end;
  }
  // Text after the last complete tag, including a '<' with no '>', is copied as it stands.
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {

// `params` ("a=b&c=d") with the value of every secret-named pair replaced.
std::string RedactParameters(const std::string& params) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t end = params.find('&', pos);
    if (end == std::string::npos) end = params.size();
    std::string pair = params.substr(pos, end - pos);
    size_t equals = pair.find('=');
    // Pairs without '=' or with an empty value stay as they are: "user=a&pwd=b&token=" becomes
    // "user=a&pwd=***&token=".
    if (equals != std::string::npos && equals + 1 < pair.size() && IsSecretName(pair.substr(0, equals))) {
      pair = pair.substr(0, equals + 1) + kMask;
    }
    out += pair;
    // The end test comes before '&' is appended, so no separator trails; an empty input gives an
    // empty result.
    if (end == params.size()) return out;
    out += '&';
    pos = end + 1;
  }
}

bool HeaderIs(const std::string& line, const char* name) {
  size_t n = std::char_traits<char>::length(name);
  // The name must be followed directly by ':', so "Cookie2: x" and "Cookie : x" do not match.
  return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
}

}  // namespace

std::string RedactRequestSecrets(const std::string& request) {
  size_t head_end = request.find("\r\n\r\n");
  // Without a blank line the whole request is treated as head, and the function returns after the
  // headers with no body.
  std::string head = request.substr(0, head_end);
  std::string out;
  // The request line, its query redacted ("POST /path?a=b HTTP/1.1").
  size_t line_end = std::min(head.find("\r\n"), head.size());
  std::string line = head.substr(0, line_end);
  size_t query = line.find('?');
  if (query != std::string::npos) {
    // The query runs to the next space, the one before the protocol, or to the line's end when
    // there is none.
    size_t query_end = std::min(line.find(' ', query), line.size());
    line = line.substr(0, query + 1) + RedactParameters(line.substr(query + 1, query_end - query - 1)) +
           line.substr(query_end);
  }
  out += line;
  // Header lines, those that carry credentials blanked.
  for (size_t pos = line_end; pos < head.size();) {
    // pos always sits on a "\r\n"; the header starts two bytes later and runs to the next line
    // break or the end of the head.
    size_t next = std::min(head.find("\r\n", pos + 2), head.size());
    std::string header = head.substr(pos + 2, next - pos - 2);
    if (HeaderIs(header, "Authorization") || HeaderIs(header, "Proxy-Authorization") || HeaderIs(header, "Cookie")) {
      // Only the name and colon are kept: "Cookie: a=b" becomes "Cookie: ***".
      header = header.substr(0, header.find(':') + 1) + " " + kMask;
    }
    out += "\r\n" + header;
    pos = next;
  }
  if (head_end == std::string::npos) return out;
  out += "\r\n\r\n";
  // A form-encoded body ("a=b&c=d" on one line); other bodies (multipart,
  // XML) are kept.
  std::string body = request.substr(head_end + 4);
  // A body counts as form-encoded only when it has an '=' and no '<', CR or LF: "pwd=x&u=y"
  // becomes "pwd=***&u=y".
  if (body.find('=') != std::string::npos && body.find_first_of("<\r\n") == std::string::npos) {
    body = RedactParameters(body);
  }
  return out + body;
}
