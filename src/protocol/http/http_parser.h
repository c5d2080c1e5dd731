// CHttpParser: the incremental HTTP/1.1 message parser. The owner feeds it
// received blocks of any size; it reports the first line, each header and the
// content to an IHttpHandler and knows the end of a message from
// "Content-Length" or chunked transfer coding.
// Threading: a parser and its handler belong to one connection and are used by
// one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/http/cop_parser.h"

// Receiver of what the parser finds. The parser calls only the first three.
class IHttpHandler {
 public:
  // The first line, trimmed. False refuses the message.
  virtual bool OnReceiveProtocol(const char* line, unsigned long length, const char** end) = 0;
  virtual bool OnReceiveHeader(const char* name, const char* value) = 0;
  // A piece of content, in place in the caller's block. False refuses it;
  // `end` then tells how far it was taken.
  virtual bool OnReceiveContent(const char* data, unsigned long length, const char** end) = 0;
  virtual ~IHttpHandler() = default;
  virtual const char* Header(const char* name, unsigned long index) const = 0;
  virtual const char* Content() const = 0;
  virtual const char* Version() const = 0;
  virtual unsigned long ContentLength() const = 0;
};

class IHttpParser {
 public:
  virtual const char* Render(const char* data, unsigned long length) = 0;
  virtual IHttpHandler* Handler(IHttpHandler* handler) = 0;
  virtual int State() const = 0;

 protected:
  ~IHttpParser() = default;
};

class CHttpParser : public CCOPParser_T<1>, public IHttpParser {
 public:
  enum {
    STATE_FIRST_LINE = 0,  // waiting for the first line
    STATE_PROTOCOL = 1,    // the first line is being reported
    STATE_HEADERS = 2,     // reading header lines
    STATE_CONTENT = 3,     // head complete, content being received
    STATE_COMPLETE = 4,    // message complete; the next feeding starts a new one
  };
  // Content length when the message gave none: the body never completes.
  static constexpr int64_t kNoContentLength = INT64_MAX;

  // `handler` is not owned and may be null (then nothing is consumed).
  explicit CHttpParser(IHttpHandler* handler = nullptr);
  ~CHttpParser() override;
  CHttpParser(const CHttpParser&) = delete;
  CHttpParser& operator=(const CHttpParser&) = delete;

  const COPMapEntryHead<1>* GetParserMessageMap(unsigned long& entry_size) const override;
  bool OnParserMessage(unsigned long index, const char* value, unsigned long length) override;
  const char* ParserMessage(const char* data, unsigned long length) override;
  bool ParserLine(const std::string& line) override;
  IHttpHandler* Handler(IHttpHandler* handler) override;
  int State() const override { return m_state; }
  // Feeds one block; answers where parsing of the current message stopped
  // (the end of the block, the end of the message, or where a handler refused).
  const char* Render(const char* data, unsigned long length) override;
  // Every field back to its initial value; only the handler stays.
  virtual void Reset();

  // True after a length or chunk size beyond the parser's range: the parser
  // takes nothing more until Reset.
  bool Failed() const { return m_failed; }

 private:
  bool OnContentLength(const char* const* names, const char* value, unsigned long length);
  bool OnChunk(const char* const* names, const char* value, unsigned long length);
  void ResetFraming();
  // Hands `length` bytes to the handler; answers where taking stopped.
  const char* Deliver(const char* p, unsigned long length, bool* refused);
  void Fail();
  const char* UnchunkedContent(const char* p, const char* block_end);

  int m_state = STATE_FIRST_LINE;
  IHttpHandler* m_handler = nullptr;
  bool m_chunked = false;
  bool m_firstLineSeen = false;
  bool m_headComplete = false;
  bool m_failed = false;
  int64_t m_contentLength = kNoContentLength;
  int64_t m_chunkSize = -1;  // -1 while no chunk-size line is pending
  int64_t m_received = 0;    // bytes of the current body or chunk handed over
  std::string m_name;        // scratch texts for OnReceiveHeader
  std::string m_value;
};
