// Handlers that store what CHttpParser reports: CHttpHandler keeps headers and
// content, CRequestHandler adds the parsed request line, CRespondHandler the
// parsed status line.
// Threading: a handler belongs to one connection, used by one thread at a time.
#pragma once

#include <map>
#include <string>

#include "protocol/http/http_parser.h"

class CHttpHandler : public IHttpHandler {
 public:
  bool OnReceiveHeader(const char* name, const char* value) override;
  bool OnReceiveContent(const char* data, unsigned long length, const char** end) override;
  // The value of the index-th (from 0) header with exactly this name (letter
  // case included); null when there is none.
  const char* Header(const char* name, unsigned long index) const override;
  // The same without regard to letter case, as HTTP compares header names;
  // equal names in another case count in name order.
  const char* HeaderNoCase(const char* name, unsigned long index = 0) const;
  const char* Content() const override { return m_content.c_str(); }
  unsigned long ContentLength() const override { return static_cast<unsigned long>(m_content.size()); }
  // Every header in name order (equal names in order of arrival).
  const std::multimap<std::string, std::string>& Headers() const { return m_headers; }

 protected:
  void ClearMessage();

  // Ordered by the bytes of the name; equal names keep their order of arrival.
  std::multimap<std::string, std::string> m_headers;
  std::string m_content;
};

class CRequestHandler : public CHttpHandler {
 public:
  enum MethodCode { METHOD_NONE = -1, GET = 0, PUT, POST, OPTIONS, HEAD, DELETE, TRACE };

  bool OnReceiveProtocol(const char* line, unsigned long length, const char** end) override;
  const char* Version() const override { return m_version.c_str(); }
  void Clear();

  int Method() const { return m_method; }
  const std::string& Uri() const { return m_uri; }
  const std::string& Path() const { return m_path; }
  const std::string& Query() const { return m_query; }

 private:
  std::string m_version;
  std::string m_uri;    // the request target as sent
  std::string m_path;   // the target up to its first '?'
  std::string m_query;  // the text after that '?'
  int m_method = METHOD_NONE;
};

class CRespondHandler : public CHttpHandler {
 public:
  bool OnReceiveProtocol(const char* line, unsigned long length, const char** end) override;
  const char* Version() const override { return m_version.c_str(); }
  void Clear();

  int StatusCode() const { return m_status; }
  const std::string& Reason() const { return m_reason; }
  // The whole value of the first "Set-Cookie" header holding an item whose
  // key is exactly `name`; null when none does.
  const char* Cookie(const char* name) const;

 private:
  std::string m_version;
  std::string m_reason;
  int m_status = 0;
};
