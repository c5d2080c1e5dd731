// The readers of the JSON RPC framework on a scripted stream: how received
// bytes become requests on the server (pipelined and split requests, methods,
// the size and framing bounds) and replies on the client.
#include "protocol/rpc/rpc_message_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/codec/url_code.h"
#include "core/stream/stream_decorator.h"
#include "protocol/rpc/rpc_message.h"
#include "support/scripted_stream.h"

using quorv::test::ScriptedStream;

namespace {

// Frames content as a POST request. The body is URL-encoded, and Content-Length counts the encoded
// bytes, not the raw content.
std::string post(const std::string& content) {
  std::string body = url_encode(content);
  return "POST /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Frames content as a 200 reply in the same way, URL-encoding the body and giving its encoded
// length.
std::string reply(const std::string& content) {
  std::string body = url_encode(content);
  return "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The "message" of the error envelope a refused connection was answered with.
std::string refusal_text(const std::string& written) {
  // Answers "<no reply>" unless the written bytes start with a 200 status line and hold a complete
  // head. Otherwise it decodes the body as an envelope, checks that it is of type 1 on channel -1,
  // and returns its "message".
  size_t head_end = written.find("\r\n\r\n");
  if (written.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || head_end == std::string::npos) return "<no reply>";
  rpc::protocol::message__ envelope;
  rpc::json_iarchiver(url_decode(written.substr(head_end + 4))) >> envelope;
  Json::Value body;
  rpc::protocol::parse_json(envelope.body, body);
  EXPECT_EQ(1, envelope.type);
  EXPECT_EQ(-1, envelope.channel);
  return body["message"].asString();
}

class RequestReader : public rpc::http_request_handler {
 public:
  explicit RequestReader(IBaseStream& stream) : http_request_handler(stream) {}
  // Issues the first read, of up to kFirstRequestReadBytes with no time-out, as soon as the stream
  // connects.
  void on_connect() override { stream().Read(nullptr, rpc::kFirstRequestReadBytes, kInfiniteMs); }
  void on_disconnect() override { ++disconnects; }
  void on_message(const std::string& text) override { messages.push_back(text); }

  std::vector<std::string> messages;
  int disconnects = 0;
};

// One scripted arrival: the pieces are fed in order, and the expectations cover both the messages
// delivered and the error reply, if any.
struct ReaderCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> messages;  // what on_message saw, in order
  const char* refusal;                // the error reply's text; null: none, the connection stays
};

std::vector<ReaderCase> reader_cases() {
  std::string a = "{\"type\": 0, \"channel\": -1}";
  std::string b = "{\"type\": 0, \"channel\": 0, \"body\": \"x y\"}";
  std::vector<std::string> bytewise;
  for (char c : post(a)) bytewise.emplace_back(1, c);
  std::string pb = post(b);
  // Each "{" encodes to three bytes, so N/3 braces encode to 3*(N/3) ≤ N bytes. For example, with
  // N = 10, three braces give 9 bytes, and adding N % 3 = 1 "a" makes exactly 10.
  std::string big(rpc::kMaxRequestContentBytes / 3, '{');  // encodes to just under the bound
  // Encodes to exactly the bound ("{" takes three bytes, "a" one).
  std::string exact =
      std::string(rpc::kMaxRequestContentBytes / 3, '{') + std::string(rpc::kMaxRequestContentBytes % 3, 'a');
  // A GET without a length is delivered as an empty message. A PUT is skipped together with its 3
  // content bytes, and the POST after it is still read. Each refusal case follows its bad head
  // with a valid request that must never be delivered.
  return {
      {"two requests in one read", {post(a) + post(b)}, {a, b}, nullptr},
      {"a request split byte by byte", bytewise, {a}, nullptr},
      {"a request and half of the next", {post(a) + pb.substr(0, 30), pb.substr(30)}, {a, b}, nullptr},
      {"a GET without length ends at its head",
       {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + post(a)},
       {"", a},
       nullptr},
      {"another method is dropped", {"PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + post(a)}, {a}, nullptr},
      {"content up to the bound", {post(big)}, {big}, nullptr},
      {"content of exactly the bound", {post(exact)}, {exact}, nullptr},
      {"a body without Content-Length",
       {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nabc" + post(a)},
       {},
       "length required"},
      {"a chunked body",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       {},
       "length required"},
      {"a Content-Length beyond the bound",
       {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(rpc::kMaxRequestContentBytes + 1) + "\r\n\r\n", post(a)},
       {},
       "request too large"},
      {"a head that never ends",
       {"POST / HTTP/1.1\r\nX: " + std::string(rpc::kMaxRequestHeadBytes, 'x')},
       {},
       "request too large"},
      {"a first line that is not HTTP", {"hello\r\n\r\n" + post(a)}, {}, "bad request"},
  };
}

TEST(RpcRequestReader, ServesWhatArrivesAndRefusesWhatIsUnbounded) {
  // Every case gets a fresh stream with a fresh reader, so counts of messages and disconnects
  // never carry over between cases.
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    CRefObj<ScriptedStream> stream(new ScriptedStream(IBaseStream::accepted, false));
    RequestReader* reader = StreamDecorator<RequestReader>(stream.get());
    ASSERT_NE(nullptr, reader);
    stream->Connect();
    for (const std::string& piece : c.pieces) {
      // Large pieces arrive in blocks, as from a socket.
      for (size_t at = 0; at < piece.size(); at += 65536) stream->Feed(piece.substr(at, 65536));
    }
    ASSERT_EQ(c.messages.size(), reader->messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(c.messages[i], reader->messages[i]) << i;
    // A refused connection gets exactly one error reply, is closed, and calls on_disconnect once.
    // An accepted one has nothing written back and stays open.
    if (c.refusal != nullptr) {
      EXPECT_EQ(c.refusal, refusal_text(stream->Written()));
      EXPECT_TRUE(stream->IsClosed());
      EXPECT_EQ(1, reader->disconnects);
    } else {
      EXPECT_EQ("", stream->Written());
      EXPECT_FALSE(stream->IsClosed());
    }
  }
}

class ResponseReader : public rpc::http_response_handler {
 public:
  explicit ResponseReader(IBaseStream& stream) : http_response_handler(stream) {}
  void on_connect() override { stream().Read(nullptr, rpc::kEventReadBytes, kInfiniteMs); }
  void on_disconnect() override { ++disconnects; }
  void on_message(const std::string& text) override { messages.push_back(text); }

  std::vector<std::string> messages;
  int disconnects = 0;
};

TEST(RpcResponseReader, DeliversEveryReplyInOrder) {
  CRefObj<ScriptedStream> stream(new ScriptedStream(IBaseStream::connecting, false));
  ResponseReader* reader = StreamDecorator<ResponseReader>(stream.get());
  stream->Connect();
  // The first two replies arrive in one feed. The 3000-byte third is split after 1000 bytes, so
  // its body spans two reads.
  std::string one = reply("one"), two = reply("two"), three = reply(std::string(3000, 'z'));
  stream->Feed(one + two);
  stream->Feed(three.substr(0, 1000));
  stream->Feed(three.substr(1000));
  EXPECT_EQ((std::vector<std::string>{"one", "two", std::string(3000, 'z')}), reader->messages);
  EXPECT_FALSE(stream->IsClosed());

  // Bytes that are not HTTP end the connection: nothing after them can be read.
  stream->Feed("garbage\r\n\r\n" + reply("lost"));
  EXPECT_EQ(3u, reader->messages.size());
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_EQ(1, reader->disconnects);
}

TEST(RpcMessageHandler, WriteMessageQueuesTheFramedEnvelope) {
  CRefObj<ScriptedStream> stream(new ScriptedStream(IBaseStream::connecting, true));
  ResponseReader* reader = StreamDecorator<ResponseReader>(stream.get());
  rpc::protocol::message__ m;
  m.type = 2;
  m.channel = 0;
  m.body = "{}";
  std::string expected = rpc::protocol::http_text(m, "");
  // write_message answers the number of bytes it queued, which equals the size of http_text(m,
  // ""), and the stream receives exactly those bytes.
  EXPECT_EQ(static_cast<int>(expected.size()), reader->write_message(m));
  EXPECT_EQ(expected, stream->Written());
}

}  // namespace
