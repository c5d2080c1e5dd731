// CHttpParser on real byte streams captured at test time: responses of
// nginx-light (lengths, keep-alive, chunked autoindex and gzip) and of a Python
// server sending chunked bodies, requests sent by curl and Python's
// http.client. Each stream is fed in random splits down to one byte and
// compared with what the nodejs http-parser (libhttp-parser-dev) finds in the
// same bytes, and bodies with what curl decodes.
#include <http_parser.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/http_handler.h"
#include "protocol/http/http_parser.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using quorv::test::ChildProcess;
using quorv::test::have_program;
using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

namespace {

// Checks that CHttpParser splits real HTTP byte streams into the same messages as the http_parser
// library does. Streams are captured from live peers through the Python capture helper, either as
// responses fetched from a server or as requests recorded from a client. OracleParse gives the
// reference parse in one pass. CheckStream then runs OurParse many times, with the bytes cut into
// blocks of different sizes, and compares method, target, status, headers and body for each
// message. Message is the common form both parsers fill: method and target only for requests,
// status only for responses, and repeated header names kept in the multimap.
struct Message {
  std::string method;  // requests
  std::string target;
  int status = 0;  // responses
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// Strips spaces, tabs, CR and LF from both ends; an empty or all-whitespace string gives an empty
// result, because find_first_not_of then returns npos. Example: " \tgzip\r\n" becomes "gzip".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// --- the second oracle: nodejs http-parser ---------------------------------

struct OracleState {
  // The library may hand a header name or value over in several pieces across callbacks; field and
  // value collect the pieces, and in_value records that value pieces have started.
  std::vector<Message> done;
  Message cur;
  std::string field, value;
  bool in_value = false;
  // Stores the pending pair with its value trimmed, then resets. With no pending field nothing is
  // stored, so calling it when no header is pending is harmless.
  void flush_header() {
    if (!field.empty()) cur.headers.emplace(field, Trim(value));
    field.clear();
    value.clear();
    in_value = false;
  }
};

// Feeds the whole buffer in one call; *ok is true only when every byte was consumed and the parser
// reports no error.
std::vector<Message> OracleParse(const std::string& bytes, bool request, bool* ok) {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_url = [](http_parser* p, const char* at, size_t n) {
    static_cast<OracleState*>(p->data)->cur.target.append(at, n);
    return 0;
  };
  settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
    auto* s = static_cast<OracleState*>(p->data);
    // A name piece that follows value pieces starts a new header, so the previous pair is
    // complete; name pieces in a row are one name split by the library.
    if (s->in_value) s->flush_header();
    s->field.append(at, n);
    return 0;
  };
  settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
    auto* s = static_cast<OracleState*>(p->data);
    s->in_value = true;
    s->value.append(at, n);
    return 0;
  };
  settings.on_headers_complete = [](http_parser* p) {
    auto* s = static_cast<OracleState*>(p->data);
    s->flush_header();
    // Both fields are taken for every message; for responses the method is cleared below, since
    // OurParse never sets one for a response.
    s->cur.method = http_method_str(static_cast<http_method>(p->method));
    s->cur.status = static_cast<int>(p->status_code);
    return 0;
  };
  settings.on_body = [](http_parser* p, const char* at, size_t n) {
    static_cast<OracleState*>(p->data)->cur.body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](http_parser* p) {
    auto* s = static_cast<OracleState*>(p->data);
    s->done.push_back(s->cur);
    // Resets the message so the next one on the same connection starts empty.
    s->cur = Message();
    return 0;
  };
  http_parser parser;
  http_parser_init(&parser, request ? HTTP_REQUEST : HTTP_RESPONSE);
  OracleState state;
  parser.data = &state;
  size_t n = http_parser_execute(&parser, &settings, bytes.data(), bytes.size());
  *ok = n == bytes.size() && HTTP_PARSER_ERRNO(&parser) == HPE_OK;
  for (Message& m : state.done) {
    if (!request) m.method.clear();
  }
  return state.done;
}

// --- ours, fed like an owner feeds it ---------------------------------------

const char* const kMethodNames[] = {"GET", "PUT", "POST", "OPTIONS", "HEAD", "DELETE", "TRACE"};

// Feeds `bytes` in blocks whose sizes `next_size` picks; collects every
// completed message. After a chunked message the owner skips the line end
// that follows the last chunk (the parser leaves it).
template <class NextSize>
std::vector<Message> OurParse(const std::string& bytes, bool request, NextSize next_size, std::string* error) {
  CRequestHandler rq;
  CRespondHandler rs;
  // Only the handler for the stream's direction is given to the parser; the other stays unused.
  CHttpHandler* handler = request ? static_cast<CHttpHandler*>(&rq) : &rs;
  CHttpParser parser(handler);
  std::vector<Message> out;
  // Bytes still to be dropped before the parser sees them; it lives across blocks because the two
  // skipped bytes may be split between them.
  size_t skip = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t n = std::min(next_size(), bytes.size() - pos);
    const char* p = bytes.data() + pos;
    const char* e = p + n;
    pos += n;
    while (p < e) {
      // Example: skip is 2 and the block holds just "\r": s is 1, skip becomes 1, the block ends,
      // and the "\n" is dropped from the next block.
      size_t s = std::min(skip, static_cast<size_t>(e - p));
      p += s;
      skip -= s;
      if (p == e) break;
      // Render returns the point where it stopped, which is either the block end or the end of a
      // completed message.
      const char* r = parser.Render(p, static_cast<unsigned long>(e - p));
      // The message is read out of the handler before Clear, which resets it for the next message.
      if (parser.State() == CHttpParser::STATE_COMPLETE) {
        Message m;
        if (request) {
          // The method number indexes kMethodNames; a negative number (no known method) is
          // recorded as "?" and so differs from the oracle.
          m.method = rq.Method() >= 0 ? kMethodNames[rq.Method()] : "?";
          m.target = rq.Uri();
        } else {
          m.status = rs.StatusCode();
        }
        m.headers = handler->Headers();
        m.body.assign(handler->Content(), handler->ContentLength());
        const char* te = handler->Header("Transfer-Encoding", 0);
        // strcasecmp also accepts "Chunked"; the 2 covers the CR LF after the last chunk.
        if (te != nullptr && strcasecmp(te, "chunked") == 0) skip = 2;
        out.push_back(m);
        if (request) rq.Clear();
        else rs.Clear();
      } else if (r != e) {
        *error = "parser stopped at offset " + std::to_string(pos - n + (r - (e - n)));
        return out;
      }
      // Parsing resumes within the same block, so several pipelined messages in one block are all
      // collected.
      p = r;
    }
  }
  // A stream may end between messages or just after one; any other state means the last message
  // was cut short.
  if (parser.State() != CHttpParser::STATE_FIRST_LINE && parser.State() != CHttpParser::STATE_COMPLETE)
    *error = "stream ended inside a message, state " + std::to_string(parser.State());
  return out;
}

// Parses `bytes` in many splits (whole, one byte at a time, random small and
// MTU-sized blocks) and compares every result with the oracle's.
std::vector<Message> CheckStream(const std::string& bytes, bool request, size_t expect_messages) {
  bool oracle_ok = false;
  std::vector<Message> oracle = OracleParse(bytes, request, &oracle_ok);
  EXPECT_TRUE(oracle_ok);
  EXPECT_EQ(expect_messages, oracle.size());
  // A fixed seed makes each run use the same block sizes.
  std::mt19937 rng(12345);
  struct Split {
    const char* name;
    size_t max;
  } splits[] = {{"whole", 0}, {"one byte", 1}, {"up to 7", 7}, {"up to 1460", 1460}, {"up to 64", 64}};
  for (const Split& split : splits) {
    // Only the random splits vary, so only they run three rounds.
    for (int round = 0; round < (split.max > 1 ? 3 : 1); ++round) {
      SCOPED_TRACE(std::string(split.name) + " round " + std::to_string(round));
      std::string error;
      auto next = [&]() -> size_t {
        if (split.max == 0) return bytes.size();
        return std::uniform_int_distribution<size_t>(1, split.max)(rng);
      };
      std::vector<Message> ours = OurParse(bytes, request, next, &error);
      EXPECT_EQ("", error);
      EXPECT_EQ(oracle.size(), ours.size());
      for (size_t i = 0; i < std::min(oracle.size(), ours.size()); ++i) {
        EXPECT_EQ(oracle[i].method, ours[i].method);
        EXPECT_EQ(oracle[i].target, ours[i].target);
        EXPECT_EQ(oracle[i].status, ours[i].status);
        EXPECT_EQ(oracle[i].headers, ours[i].headers);
        // A boolean check with sizes, so that a long binary body is not printed on failure.
        EXPECT_TRUE(oracle[i].body == ours[i].body) << "body " << i << " differs: " << oracle[i].body.size()
                                                    << " bytes expected, " << ours[i].body.size() << " parsed";
      }
    }
  }
  // Returns the library's messages, so callers check content against its parse.
  return oracle;
}

// The same seed always gives the same bytes; each byte is the low byte of a generator output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Discards all output; true only when the shell command exits with status zero.
bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class HttpParserPeers : public ::testing::Test {
 protected:
  // Fetches the raw answer to `request` from 127.0.0.1:port.
  std::string Fetch(int port, const std::string& request) {
    std::string req_file = dir_.file("request.txt");
    std::string out_file = dir_.file("response.bin");
    write_file(req_file, request);
    ::unlink(out_file.c_str());
    ChildProcess fetch(
        quorv::test::python_peer("http_capture.py", {"fetch", std::to_string(port), req_file, out_file}));
    EXPECT_EQ("", fetch.wait_for("DONE", 30000));
    return read_file(out_file);
  }
  // What curl decodes as the body of `url`.
  std::string Curl(const std::string& url, const std::string& extra = "") {
    std::string out = dir_.file("curl.out");
    // With -f an HTTP error status makes curl fail, and the check reports it.
    EXPECT_TRUE(RunQuiet("curl -s -f " + extra + " -o " + out + " " + url));
    return read_file(out);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(HttpParserPeers, NginxResponses) {
  if (!have_program("nginx") && !std::ifstream("/usr/sbin/nginx")) GTEST_SKIP() << "nginx missing";
  std::string www = dir_.file("www");
  ASSERT_TRUE(RunQuiet("mkdir -p " + www + "/dir " + www + "/gz " + dir_.file("tmp")));
  // Random bytes do not compress and span many 1460-byte blocks.
  std::string file = RandomBytes(150000, 1);
  write_file(www + "/file.bin", file);
  for (int i = 0; i < 40; ++i) write_file(www + "/dir/entry-" + std::to_string(i) + ".txt", "x");
  std::string text;
  // Repetitive text compresses well and gives a long gzip body, which nginx sends chunked.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of compressible text\n";
  write_file(www + "/gz/text.txt", text);
  int port = quorv::test::free_tcp_port();
  std::string d = dir_.path();
  // Every path nginx writes (pid, error log, temp directories) is inside the test's directory, and
  // no access log is kept.
  write_file(dir_.file("nginx.conf"),
             "daemon off; master_process off; worker_processes 1; pid " + d +
                 "/nginx.pid;\n"
                 "error_log " +
                 d +
                 "/error.log;\nevents { worker_connections 64; }\n"
                 "http { access_log off; client_body_temp_path " +
                 d + "/tmp; proxy_temp_path " + d +
                 "/tmp;\n"
                 "fastcgi_temp_path " +
                 d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d +
                 "/tmp;\n"
                 "  server { listen 127.0.0.1:" +
                 std::to_string(port) + "; root " + www +
                 ";\n"
                 "    location /dir/ { autoindex on; }\n"
                 "    location /gz/ { gzip on; gzip_min_length 1; gzip_types text/plain; }\n  }\n}\n");
  ChildProcess nginx({"/usr/sbin/nginx", "-p", d, "-c", dir_.file("nginx.conf")});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Polls up to 100 times at 50 ms, about 5 s, until nginx serves the file.
  for (int i = 0; i < 100 && !up; ++i) {
    up = RunQuiet("curl -s -f -o /dev/null " + base + "/file.bin");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << read_file(dir_.file("error.log"));

  {
    SCOPED_TRACE("keep-alive: three answers with lengths on one connection");
    // Three pipelined requests on one connection; only the last asks to close, so the capture ends
    // after its answer.
    std::string raw = Fetch(port,
                            "GET /file.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                            "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n"
                            "GET /file.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::vector<Message> m = CheckStream(raw, false, 3);
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ(404, m[1].status);
    EXPECT_TRUE(m[2].body == file);
  }
  {
    SCOPED_TRACE("chunked autoindex");
    std::string raw = Fetch(port, "GET /dir/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // Asserted first, so that the chunked path of the parser is the one under test.
    ASSERT_NE(std::string::npos, raw.find("Transfer-Encoding: chunked"));
    std::vector<Message> m = CheckStream(raw, false, 1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(Curl(base + "/dir/"), m[0].body);
  }
  {
    SCOPED_TRACE("chunked gzip");
    std::string raw = Fetch(port,
                            "GET /gz/text.txt HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n"
                            "Connection: close\r\n\r\n");
    ASSERT_NE(std::string::npos, raw.find("Transfer-Encoding: chunked"));
    std::vector<Message> m = CheckStream(raw, false, 1);
    ASSERT_EQ(1u, m.size());
    // Without --compressed curl writes the gzip bytes as received, minus the chunk framing, which
    // is what the parser should produce.
    EXPECT_TRUE(Curl(base + "/gz/text.txt", "-H 'Accept-Encoding: gzip'") == m[0].body);
  }
}

TEST_F(HttpParserPeers, PythonChunkedResponses) {
  int port = quorv::test::free_tcp_port();
  ChildProcess server(quorv::test::python_peer("http_capture.py", {"chunked", std::to_string(port)}));
  ASSERT_EQ("", server.wait_for("READY"));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* path : {"/many", "/big"}) {
    SCOPED_TRACE(path);
    std::string raw = Fetch(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::vector<Message> m = CheckStream(raw, false, 1);
    ASSERT_EQ(1u, m.size());
    EXPECT_TRUE(Curl(base + path) == m[0].body);
  }
}

TEST_F(HttpParserPeers, RequestsOfCurlAndPython) {
  std::string body = RandomBytes(70000, 2);
  std::string body_file = dir_.file("body.bin");
  write_file(body_file, body);
  struct Client {
    const char* name;
    std::vector<std::string> argv;  // "{port}" is replaced
    const char* method;
  } clients[] = {
      {"curl POST",
       {"curl", "-s", "--data-binary", "@" + body_file, "-H", "X-Test: curl", "http://127.0.0.1:{port}/up?x=1&y=%20"},
       "POST"},
      {"curl chunked PUT",
       {"curl", "-s", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body_file,
        "http://127.0.0.1:{port}/put"},
       "PUT"},
      {"http.client PUT",
       quorv::test::python_peer("http_capture.py", {"python-request", "{port}", "PUT", "/a?b=c", body_file, "0"}),
       "PUT"},
      {"http.client chunked POST",
       quorv::test::python_peer("http_capture.py", {"python-request", "{port}", "POST", "/rpc", body_file, "1"}),
       "POST"},
  };
  for (Client& c : clients) {
    SCOPED_TRACE(c.name);
    int port = quorv::test::free_tcp_port();
    std::string out = dir_.file("request.bin");
    ChildProcess recorder(quorv::test::python_peer("http_capture.py", {"record", std::to_string(port), out}));
    ASSERT_EQ("", recorder.wait_for("READY"));
    for (std::string& a : c.argv) {
      size_t at = a.find("{port}");
      // 6 is the length of "{port}"; only the first occurrence in each argument is replaced.
      if (at != std::string::npos) a.replace(at, 6, std::to_string(port));
    }
    ChildProcess client(c.argv);
    ASSERT_EQ("", recorder.wait_for("DONE", 30000));
    // The recorder is done once it has the whole request, so the client is stopped rather than
    // waited on for a reply.
    client.stop(10000);
    std::string raw = read_file(out);
    std::vector<Message> m = CheckStream(raw, true, 1);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(c.method, m[0].method);
    EXPECT_TRUE(body == m[0].body);
  }
}
