// The JSON RPC envelope on the wire (styled text, HTTP framing, the faults of
// reading one), the event object and the listener list with its cookies.
#include "protocol/rpc/rpc_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/url_code.h"
#include "protocol/rpc/rpc_event.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/rpc/rpc_service.h"

using rpc::protocol::message__;

namespace {

// The expected text pins the styled form: members sorted by name, a three-space indent, " : "
// between name and value, and a closing newline; an empty body is still written, as "".
TEST(RpcEnvelope, StyledTextAndFramingByType) {
  message__ call;
  call.type = 0;
  call.channel = -1;
  std::string text;
  rpc::json_oarchiver(text) << call;
  EXPECT_EQ("{\n   \"body\" : \"\",\n   \"channel\" : -1,\n   \"type\" : 0\n}\n", text);

  // The framed body is the url-encoded styled text, so Content-Length counts encoded bytes rather
  // than the JSON's own length.
  std::string body = url_encode(text);
  EXPECT_EQ(
      "POST /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      rpc::protocol::http_text(call, "127.0.0.1"));

  message__ subscribe = call;
  subscribe.type = 2;
  // A find result of 0 means the text starts with this request line, so type 2 is framed as a POST
  // just like type 0.
  EXPECT_EQ(0u, rpc::protocol::http_text(subscribe, "h").find("POST /rpccall HTTP/1.1\r\nHost: h\r\n"));

  // Type 1 is framed as an HTTP 200 response instead, and the host argument appears nowhere in it.
  message__ reply;
  reply.type = 1;
  reply.channel = 0;
  reply.body = "{\n   \"result_code\" : 0\n}\n";
  text.clear();
  rpc::json_oarchiver(text) << reply;
  body = url_encode(text);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            rpc::protocol::http_text(reply, "ignored"));

  // And back: the body text survives the round trip byte for byte.
  message__ back;
  // The framed body must be url-decoded before it is read; the inner body comes back as the same
  // string, not as parsed JSON.
  rpc::json_iarchiver(url_decode(body)) >> back;
  EXPECT_EQ(1, back.type);
  EXPECT_EQ(0, back.channel);
  EXPECT_EQ(reply.body, back.body);
}

TEST(RpcEnvelope, ReadingFaults) {
  struct Case {
    std::string text;
    const char* rpc_error;  // rpc::exception's text; null: another std::exception
  };
  // The last two cases are valid JSON objects whose members have the wrong type; they fail with
  // some std::exception other than rpc::exception's "serialize error".
  const Case cases[] = {
      {"", "serialize error"},
      {"not json", "serialize error"},
      {"[1, 2]", "serialize error"},
      {"null", "serialize error"},
      {std::string(100000, '['), "serialize error"},  // nesting beyond the reader's limit
      {"{\"type\": \"one\"}", nullptr},
      {"{\"type\": 0, \"channel\": 0, \"body\": {}}", nullptr},
  };
  for (const Case& c : cases) {
    // The text is cut to 40 characters because the nesting case is 100000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    message__ m;
    try {
      rpc::json_iarchiver(c.text) >> m;
      ADD_FAILURE() << "read as an envelope";
    } catch (const rpc::exception& e) {
      ASSERT_NE(nullptr, c.rpc_error) << e.what();
      EXPECT_STREQ(c.rpc_error, e.what());
    } catch (const std::exception& e) {
      EXPECT_EQ(nullptr, c.rpc_error) << e.what();
    }
  }

  // The members start out nonzero, so the checks below show that reading "{}" overwrites them
  // rather than leaving them as they were.
  message__ m;
  m.type = 5;
  m.channel = 5;
  m.body = "x";
  rpc::json_iarchiver("{}") >> m;  // missing members read as 0 and the empty text
  EXPECT_EQ(0, m.type);
  EXPECT_EQ(0, m.channel);
  EXPECT_EQ("", m.body);
}

TEST(RpcEnvelope, SerializerAndValues) {
  rpc::protocol::serializer s;
  // A truncated document makes from_string return false rather than throw.
  EXPECT_FALSE(s.from_string("{\"a\": "));
  EXPECT_TRUE(s.from_string("{\"b\": [1, 2], \"a\": \"x\"}"));
  std::string text;
  s.to_string(text);
  // "b" came first in the input but is written second, and the short array stays on one line.
  EXPECT_EQ("{\n   \"a\" : \"x\",\n   \"b\" : [ 1, 2 ]\n}\n", text);

  rpc::protocol::response r;
  r.put_result_code(-1);
  rpc::protocol::request q;
  q.set_action(3);
  EXPECT_EQ(-1, r["result_code"].asInt());
  EXPECT_EQ(3, q["action"].asInt());
}

TEST(RpcEvent, AutomaticAndManualReset) {
  // Going by the two creations here, the first argument chooses manual reset and the second the
  // initial signal; the waits return 0 when signalled, 1 on timeout and -1 on error.
  rpc::event_t* automatic = rpc::event_create(false, true);
  ASSERT_NE(nullptr, automatic);
  // A timeout of 0 polls without blocking.
  EXPECT_EQ(0, rpc::event_timedwait(automatic, 0));
  EXPECT_EQ(1, rpc::event_timedwait(automatic, 10));  // the wait cleared the signal
  EXPECT_EQ(0, rpc::event_set(automatic));
  EXPECT_EQ(0, rpc::event_wait(automatic));
  EXPECT_EQ(0, rpc::event_set(automatic));
  EXPECT_EQ(0, rpc::event_reset(automatic));
  EXPECT_EQ(1, rpc::event_timedwait(automatic, 10));

  // A waiter on another thread is woken by the set.
  std::thread setter([automatic] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rpc::event_set(automatic);
  });
  // The 10 s timeout only bounds a hang; the setter's 20 ms sleep makes this wait block first in
  // the usual run.
  EXPECT_EQ(0, rpc::event_timedwait(automatic, 10000));
  setter.join();
  rpc::event_destroy(automatic);

  rpc::event_t* manual = rpc::event_create(true, false);
  ASSERT_NE(nullptr, manual);
  EXPECT_EQ(1, rpc::event_timedwait(manual, 10));
  rpc::event_set(manual);
  EXPECT_EQ(0, rpc::event_timedwait(manual, 0));
  EXPECT_EQ(0, rpc::event_timedwait(manual, 0));  // stays signalled
  rpc::event_reset(manual);
  EXPECT_EQ(1, rpc::event_timedwait(manual, 0));
  rpc::event_destroy(manual);

  // A null handle gives -1 rather than a crash.
  EXPECT_EQ(-1, rpc::event_wait(nullptr));
  EXPECT_EQ(-1, rpc::event_set(nullptr));
  EXPECT_STREQ("event_error", rpc::event_get_code_name(-1));
  EXPECT_STREQ("event_ok", rpc::event_get_code_name(0));
  EXPECT_STREQ("event_timeout", rpc::event_get_code_name(1));
  // Code 2, outside the three named codes, maps to the generic text.
  EXPECT_STREQ("unknown event code", rpc::event_get_code_name(2));
}

// An event connection that records what it was asked to push.
class RecordingDispatch : public rpc::idispatch, public CReference {
 public:
  // Both bases take part in reference counting; these overrides send idispatch's calls to
  // CReference's count.
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  // Only the id and cookie are kept, under the mutex, because invoke may run on whichever thread
  // fires.
  void invoke(int event_id, const Json::Value& parameters, int cookie) override {
    std::lock_guard<std::mutex> lock(mutex);
    pushed.push_back({event_id, cookie});
  }
  std::mutex mutex;
  std::vector<std::pair<int, int>> pushed;  // (event id, cookie)
};

// connection_point takes lock and unlock from this derived class; the recursive mutex lets a
// thread that holds it lock it again.
class ListenerList : public rpc::connection_point<ListenerList> {
 public:
  void lock() { m_lock.lock(); }
  void unlock() { m_lock.unlock(); }

 private:
  std::recursive_mutex m_lock;
};

TEST(RpcConnectionPoint, CookiesRemovalAndFiring) {
  ListenerList list;
  CRefObj<RecordingDispatch> a(new RecordingDispatch);
  CRefObj<RecordingDispatch> b(new RecordingDispatch);
  unsigned ca = list.append(a.get());
  unsigned cn = list.append(nullptr);  // a subscription that named no live connection
  unsigned cb = list.append(b.get());
  // Cookies from consecutive appends differ by one, and the null entry still uses one up.
  EXPECT_EQ(ca + 1, cn);
  EXPECT_EQ(cn + 1, cb);

  // Each listener receives its own cookie, and the null entry is skipped without a fault.
  list.fire(101, Json::Value(1));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{101, static_cast<int>(ca)}}), a->pushed);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{101, static_cast<int>(cb)}}), b->pushed);

  list.remove(b.get(), cb + 100);  // unknown cookie: nothing changes
  // The null entry counts as a listener.
  EXPECT_EQ(3u, list.listener_count());
  list.remove(nullptr, ca);  // by cookie; the dispatch is not compared
  EXPECT_EQ(2u, list.listener_count());
  // With a gone, only b receives event 102.
  list.fire(102, Json::Value());
  EXPECT_EQ(1u, a->pushed.size());
  EXPECT_EQ(2u, b->pushed.size());
}

TEST(RpcConnectionPoint, CookiesAreUniqueAcrossThreads) {
  std::vector<unsigned> seen[4];
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 1000; ++i) out.push_back(rpc::buy_new_cookie());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<unsigned> all;
  for (auto& out : seen) all.insert(all.end(), out.begin(), out.end());
  std::sort(all.begin(), all.end());
  // After sorting, finding no equal neighbours proves that all 4000 cookies from the four
  // concurrent threads are distinct.
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
  EXPECT_EQ(4000u, all.size());
}

}  // namespace
