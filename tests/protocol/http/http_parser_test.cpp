// CHttpParser with its request and response handlers on hand-made messages:
// framing rules, block boundaries, refusals and out-of-range sizes.
#include "protocol/http/http_parser.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "protocol/http/http_handler.h"

namespace {

// Feeds `text` in one block; answers the offset where Render stopped.
size_t Feed(CHttpParser& parser, const std::string& text) {
  return static_cast<size_t>(parser.Render(text.data(), text.size()) - text.data());
}

// Refuses content once it has taken `limit` bytes.
class LimitedHandler : public CRespondHandler {
 public:
  explicit LimitedHandler(size_t limit) : limit_(limit) {}
  bool OnReceiveContent(const char* data, unsigned long length, const char** end) override {
    size_t take = std::min<size_t>(length, limit_ - std::min(limit_, m_content.size()));
    m_content.append(data, take);
    *end = data + take;
    return take == length;
  }

 private:
  size_t limit_;
};

}  // namespace

TEST(HttpParser, ResponseWithLengthAcrossBlocks) {
  CRespondHandler h;
  CHttpParser p(&h);
  std::string msg =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1; Path=/\r\n"
      "Set-Cookie: sid = 42 ; HttpOnly\r\nContent-Length: 10\r\n\r\n0123456789";
  // A block ending inside a header line keeps the partial line.
  size_t cut = msg.find("text/pl");
  EXPECT_EQ(cut, Feed(p, msg.substr(0, cut)));
  EXPECT_EQ(CHttpParser::STATE_HEADERS, p.State());
  std::string rest = msg.substr(cut);
  EXPECT_EQ(rest.size(), Feed(p, rest));
  EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
  EXPECT_EQ(200, h.StatusCode());
  EXPECT_EQ("OK", h.Reason());
  EXPECT_STREQ("HTTP/1.1", h.Version());
  EXPECT_STREQ("text/plain", h.Header("Content-Type", 0));
  EXPECT_EQ(nullptr, h.Header("Content-Type", 1));
  EXPECT_EQ(nullptr, h.Header("content-type", 0));  // exact name only
  EXPECT_EQ(nullptr, h.Header(nullptr, 0));
  EXPECT_STREQ("text/plain", h.HeaderNoCase("content-TYPE"));
  EXPECT_STREQ("a=1; Path=/", h.HeaderNoCase("set-cookie", 0));
  EXPECT_STREQ("sid = 42 ; HttpOnly", h.HeaderNoCase("SET-COOKIE", 1));
  EXPECT_EQ(nullptr, h.HeaderNoCase("set-cookie", 2));
  EXPECT_EQ(nullptr, h.HeaderNoCase("Content"));  // whole names only
  EXPECT_EQ(nullptr, h.HeaderNoCase(nullptr));
  EXPECT_STREQ("0123456789", h.Content());
  EXPECT_EQ(10u, h.ContentLength());
  EXPECT_EQ(4u, h.Headers().size());
  EXPECT_STREQ("sid = 42 ; HttpOnly", h.Cookie("sid"));
  EXPECT_STREQ("a=1; Path=/", h.Cookie("a"));
  EXPECT_EQ(nullptr, h.Cookie("HttpOnly"));
  EXPECT_EQ(nullptr, h.Cookie(nullptr));
  h.Clear();
  EXPECT_EQ(0, h.StatusCode());
  EXPECT_EQ(0u, h.ContentLength());
  EXPECT_EQ(nullptr, h.Header("Content-Type", 0));
}

TEST(HttpParser, MessageBoundaries) {
  CRespondHandler h;
  CHttpParser p(&h);
  // Content-Length 0 ends right after the blank line, even with the next
  // message in the same block; the next feeding starts that message.
  std::string first = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  std::string second = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcHTTP/1.1 404 Not Found\r\n";
  EXPECT_EQ(first.size(), Feed(p, first + second));
  EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
  EXPECT_EQ(204, h.StatusCode());
  h.Clear();
  size_t stop = Feed(p, second);
  EXPECT_EQ(second.find("HTTP/1.1 404"), stop);
  EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
  EXPECT_STREQ("abc", h.Content());

  // A head whose blank line is a bare line feed never completes.
  CHttpParser bare(&h);
  h.Clear();
  std::string lf = "HTTP/1.1 200 OK\nContent-Length: 1\n\nx";
  EXPECT_EQ(lf.size(), Feed(bare, lf));
  EXPECT_EQ(CHttpParser::STATE_HEADERS, bare.State());

  // Without a length the body never completes; every byte is handed over.
  CHttpParser open(&h);
  h.Clear();
  EXPECT_EQ(27u, Feed(open, "HTTP/1.0 200 OK\r\n\r\nabcdefgh"));
  EXPECT_EQ(CHttpParser::STATE_CONTENT, open.State());
  EXPECT_STREQ("abcdefgh", h.Content());

  // No handler: nothing is consumed.
  CHttpParser none(nullptr);
  EXPECT_EQ(0u, Feed(none, first));
  EXPECT_EQ(nullptr, none.Handler(&h));
  EXPECT_EQ(&h, none.Handler(nullptr));
}

TEST(HttpParser, FramingHeaderRules) {
  struct Case {
    const char* head;
    const char* body;
    const char* content;
    bool complete;
  } cases[] = {
      // Whichever framing header comes later decides.
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc", "abc", true},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", "abc", true},
      // "identity" in any case leaves the body unchunked.
      {"Transfer-Encoding: IdEnTiTy\r\nContent-Length: 2\r\n", "ab", "ab", true},
      // Framing headers are recognised in any case.
      {"TRANSFER-ENCODING:chunked\r\n", "2;ext=1\r\nab\r\n1\r\nc\r\n0\r\n\r\n", "abc", true},
      // Chunk sizes use every hexadecimal digit, in either case.
      {"Transfer-Encoding: chunked\r\n", "f\r\n0123456789abcde\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "0123456789abcde0123456789", true},
      {"Transfer-Encoding: chunked\r\n", "1F\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n0\r\n\r\n",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true},
      // A chunk-size line without hexadecimal digits counts as the last chunk.
      {"Transfer-Encoding: chunked\r\n", "2\r\nab\r\nzz\r\nmore", "ab", true},
      // A Content-Length without digits counts as 0.
      {"Content-Length: none\r\n", "", "", true},
      // Beyond 32 bits: counted, not wrapped.
      {"Content-Length: 4294967297\r\n", "abc", "abc", false},
      {"Transfer-Encoding: chunked\r\n", "80000000\r\nabc", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    CRespondHandler h;
    CHttpParser p(&h);
    std::string msg = std::string("HTTP/1.1 200 OK\r\n") + c.head + "\r\n" + c.body;
    Feed(p, msg);
    EXPECT_EQ(c.content, std::string(h.Content(), h.ContentLength()));
    EXPECT_EQ(c.complete ? CHttpParser::STATE_COMPLETE : CHttpParser::STATE_CONTENT, p.State());
    EXPECT_FALSE(p.Failed());
  }
}

TEST(HttpParser, SizesBeyondRangeStopTheParse) {
  for (const char* head : {"Content-Length: 99999999999999999999\r\n", "Content-Length: 9223372036854775807\r\n"}) {
    SCOPED_TRACE(head);
    CRespondHandler h;
    CHttpParser p(&h);
    std::string start = "HTTP/1.1 200 OK\r\n";
    std::string msg = start + head + "\r\nabc";
    EXPECT_EQ(start.size() + strlen(head), Feed(p, msg));
    EXPECT_TRUE(p.Failed());
    EXPECT_NE(CHttpParser::STATE_COMPLETE, p.State());
    EXPECT_EQ(0u, Feed(p, "abc"));  // nothing more is taken
    EXPECT_EQ(0u, h.ContentLength());
    p.Reset();
    EXPECT_FALSE(p.Failed());
    h.Clear();
    EXPECT_EQ(39u, Feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
  }
  CRespondHandler h;
  CHttpParser p(&h);
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  std::string huge = "10000000000000000\r\n";
  EXPECT_EQ(head.size() + huge.size(), Feed(p, head + huge + "abc"));
  EXPECT_TRUE(p.Failed());
  EXPECT_STREQ("a", h.Content());
}

TEST(HttpParser, ManySmallChunksInOneBlock) {
  // One pass per chunk, not one stack frame: 300000 chunks fit in any stack.
  std::string msg = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string expect;
  for (int i = 0; i < 300000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    msg += "1\r\n";
    msg += c;
    msg += "\r\n";
    expect += c;
  }
  msg += "0\r\n\r\n";
  CRespondHandler h;
  CHttpParser p(&h);
  EXPECT_EQ(msg.size() - 2, Feed(p, msg));  // the final blank line is left to the owner
  EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
  EXPECT_EQ(expect, std::string(h.Content(), h.ContentLength()));
}

TEST(HttpParser, RefusalsStopWhereTheHandlerSays) {
  // Status line without any blank: refused, nothing more until Reset.
  CRespondHandler rh;
  CHttpParser p(&rh);
  EXPECT_EQ(13u, Feed(p, "HTTP/1.1200\r\nA: b\r\n\r\n"));
  EXPECT_EQ(CHttpParser::STATE_HEADERS, p.State());
  EXPECT_EQ(0u, Feed(p, "A: b\r\n"));
  EXPECT_EQ(nullptr, rh.Header("A", 0));

  // Content refused part-way: Render answers the handler's position.
  LimitedHandler lh(4);
  CHttpParser q(&lh);
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  EXPECT_EQ(msg.size() - 6, Feed(q, msg));
  EXPECT_STREQ("0123", lh.Content());
}

TEST(HttpParser, RequestAndStatusLines) {
  struct Req {
    const char* line;
    bool ok;
    int method;
    const char* uri;
    const char* path;
    const char* query;
    const char* version;
  } reqs[] = {
      {"GET /a/b?x=1&y=2 HTTP/1.1", true, CRequestHandler::GET, "/a/b?x=1&y=2", "/a/b", "x=1&y=2", "HTTP/1.1"},
      {"POST /rpc HTTP/1.0", true, CRequestHandler::POST, "/rpc", "/rpc", "", "HTTP/1.0"},
      {"TRACE / HTTP/1.1", true, CRequestHandler::TRACE, "/", "/", "", "HTTP/1.1"},
      {"get / HTTP/1.1", true, -1, "/", "/", "", "HTTP/1.1"},  // method compared with case
      {"BREW /pot HTTP/1.1", true, -1, "/pot", "/pot", "", "HTTP/1.1"},
      {"GET /only-two", false, -1, "", "", "", ""},
      {"GET", false, -1, "", "", "", ""},
  };
  for (const Req& r : reqs) {
    SCOPED_TRACE(r.line);
    CRequestHandler h;
    CHttpParser p(&h);
    std::string msg = std::string(r.line) + "\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    Feed(p, msg);
    EXPECT_EQ(r.ok ? CHttpParser::STATE_COMPLETE : CHttpParser::STATE_HEADERS, p.State());
    if (!r.ok) continue;
    EXPECT_EQ(r.method, h.Method());
    EXPECT_EQ(r.uri, h.Uri());
    EXPECT_EQ(r.path, h.Path());
    EXPECT_EQ(r.query, h.Query());
    EXPECT_STREQ(r.version, h.Version());
    EXPECT_STREQ("x", h.Header("Host", 0));
    h.Clear();
    EXPECT_EQ(-1, h.Method());
    EXPECT_EQ("", h.Uri());
  }

  struct Status {
    const char* line;
    int code;
    const char* reason;
  } statuses[] = {
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 abc Weird", 0, "Weird"},
      {"HTTP/1.1 99999999999999999999 Big", 2147483647, "Big"},
  };
  for (const Status& s : statuses) {
    SCOPED_TRACE(s.line);
    CRespondHandler h;
    CHttpParser p(&h);
    Feed(p, std::string(s.line) + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(CHttpParser::STATE_COMPLETE, p.State());
    EXPECT_EQ(s.code, h.StatusCode());
    EXPECT_EQ(s.reason, h.Reason());
  }
}
