// The service's side of the screen agent's connection against an agent whose
// replies do not play fair (they may come from a process of the account
// whose display the agent serves): a reply that announces more than the
// connection's payload limit is not read, and one not whole within the
// service's wait from its request is not waited for. Either closes that
// connection, said once; the session connects again and its frames go on,
// a second session is served, and the service holds no more memory than at
// the same point of a sound reply.
// The service's desktop side runs in this process (a controller's sessions,
// each a message parser on a plugin stream), so that its memory can be judged
// by the bytes it has allocated; the agent is the stand-in, at the agent's
// socket in a namespace of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/base/file_log.h"
#include "desktop_messages.h"
#include "protocol/ipc/ipc_records.h"
#include "protocol/wire_constants.h"
#include "service/desktop/desktop_msg_parser.h"
#include "service/desktop/screen_agent_client.h"
#include "stand_in_agent.h"
#include "support/fake_plugin_stream.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/process_memory.h"
#include "support/quorvad_host.h"
#include "support/wait_until.h"

namespace quorv {
namespace {

using test::Control;
using test::Nested;
using test::SplitMessages;
using test::U32;

// The stand-in's frame: more than the 1 or 2 bytes that mean no frame or
// select again, so the sender writes it to the session.
const std::string kFrame(64, 'f');
// What the service may hold during a reply beyond what it holds at the same
// point of a sound one: far below a payload it should not have taken.
constexpr long kSlackKib = 16 << 10;
// Waits that span the service's wait on a reply, twice, and a reconnection.
constexpr int kLongWaitMs = 60000;

int Count(const std::string& written, uint8_t type, uint8_t sub_type) {
  int n = 0;
  for (const test::DesktopOut& m : SplitMessages(written)) n += m.type == type && m.sub_type == sub_type;
  return n;
}

// A controller's desktop session as the service runs one: the message parser
// on a plugin stream, with an agent client of its own at the agent's socket.
class Session {
 public:
  Session() : stream_(new test::FakePluginStream()) {
    stream_->HoldOpen();
    parser_ = new CDesktopMsgParser(stream_);
    loop_ = std::thread([this] { parser_->MsgLoop(); });
  }
  ~Session() {
    stream_->EndInput();
    loop_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Enumerates the heads and starts capture; true once a frame was written.
  bool Start() {
    stream_->Feed(Nested(0xF2, 0x14));
    if (!stream_->WaitWritten([](const std::string& w) { return Count(w, 0xF2, 0x15) == 1; })) return false;
    stream_->Feed(Control(1, 1, U32(0)));
    return WaitFrames(1);
  }
  int Frames() { return Count(stream_->Written(), 0x01, 0x09); }
  // True once `n` frames in all were written.
  bool WaitFrames(int n) {
    return stream_->WaitWritten([n](const std::string& w) { return Count(w, 0x01, 0x09) >= n; }, kLongWaitMs);
  }

 private:
  CRefObj<test::FakePluginStream> stream_;
  CRefObj<CDesktopMsgParser> parser_;
  std::thread loop_;
};

// A reply to GET_FRAME as the agent's side may write it: its header
// announcing `announced` payload bytes, then `sent` bytes after the header,
// as fast as the service takes them, or with the header's last byte and each
// byte after it `trickle_ms` apart.
struct Reply {
  const char* name;
  uint32_t announced;
  uint64_t sent;
  int trickle_ms;
};

// What the writer saw of one reply.
struct Seen {
  bool whole = false;  // every byte went out
  long held_kib = 0;   // what this process held once all but the last byte were out (or a send failed)
};

// Writes `reply` on `socket`; the connection is shut down after a reply cut
// short of its announced length, as an agent's side that gives up would.
Seen WriteReply(CZKSocket& socket, const Reply& reply) {
  session_ipc_header header;
  ipc_fill_header(header, kIpcDirectionReply, kIpcGetFrame, reply.announced);
  const std::string head(reinterpret_cast<const char*>(&header), sizeof header);
  const uint64_t total = sizeof header + reply.sent;
  uint64_t done = 0;
  auto send = [&](uint64_t n) {
    char chunk[64 << 10];
    while (n > 0) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(n, sizeof chunk));
      for (size_t i = 0; i < size; ++i) chunk[i] = done + i < head.size() ? head[done + i] : 'p';
      const ssize_t r = ::send(socket.GetHandle(), chunk, size, MSG_NOSIGNAL);
      if (r <= 0) return false;
      done += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    return true;
  };
  // A pause between trickled bytes, over early when the service hangs up.
  auto pause = [&] {
    pollfd hangup{socket.GetHandle(), POLLRDHUP, 0};
    ::poll(&hangup, 1, reply.trickle_ms);
  };
  bool ok = send(reply.trickle_ms > 0 ? head.size() - 1 : total - 1);
  while (ok && reply.trickle_ms > 0 && done < total - 1) {
    pause();
    ok = send(1);
  }
  Seen seen;
  seen.held_kib = test::HeldKib();
  if (ok && reply.trickle_ms > 0) pause();
  seen.whole = ok && send(total - done);
  if (reply.sent < reply.announced) ::shutdown(socket.GetHandle(), SHUT_RDWR);
  return seen;
}

class AgentReplyLimits : public ::testing::TestWithParam<Reply> {};

// Two replies of the case in a row, on the session's connection and on the
// one it makes next: neither is taken whole; each closes its connection;
// the line is written once; the frames go on, and a second session is
// served.
TEST_P(AgentReplyLimits, AReplyOverTheLimitOrLateClosesItsConnectionAndTheSessionsGoOn) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  const Reply reply = GetParam();
  EXPECT_EQ(
      0, test::run_in_net_namespace([&] {
        ASSERT_TRUE(test::MountServiceFolders());
        test::StandInAgent agent(kIpcScreenAgentPath, kFrame);
        ASSERT_TRUE(agent.bound());
        test::LogCapture log;
        Session first;
        ASSERT_TRUE(first.Start());
        ASSERT_EQ(agent.counts().connections, 1);

        // The control: what the service holds at the same point of a
        // sound reply.
        std::atomic<long> control_kib{-1};
        agent.AnswerNextFrames(1, [&](CZKSocket& socket) {
          const Seen seen = WriteReply(socket, {"sound", static_cast<uint32_t>(kFrame.size()), kFrame.size(), 0});
          control_kib = seen.whole ? seen.held_kib : -1;
        });
        const int frames = first.Frames();
        ASSERT_TRUE(first.WaitFrames(frames + 2));
        ASSERT_GT(control_kib.load(), 0) << "the sound reply did not go out whole";

        std::atomic<int> answered{0}, whole{0};
        std::atomic<long> most_kib{0};
        agent.AnswerNextFrames(2, [&](CZKSocket& socket) {
          const Seen seen = WriteReply(socket, reply);
          whole += seen.whole;
          most_kib = std::max(most_kib.load(), seen.held_kib);
          ++answered;
        });
        // The session's connection, the one after it, and a third
        // that is served.
        EXPECT_TRUE(test::wait_until([&] { return answered == 2 && agent.counts().connections >= 3; }, kLongWaitMs));
        EXPECT_EQ(whole, 0) << "a reply was taken whole";
        EXPECT_LE(most_kib - control_kib, kSlackKib)
            << "held " << most_kib << " KiB during the reply, " << control_kib << " KiB during a sound one";
        const int after = first.Frames();
        EXPECT_TRUE(first.WaitFrames(after + 3));
        EXPECT_EQ(agent.counts().connections, 3);

        const std::string path = kIpcScreenAgentPath;
        const std::string line = reply.announced > kIpcAgentMaxPayload
                                     ? "[ipc] GET_FRAME payload of " + std::to_string(reply.announced) +
                                           " bytes exceeds the limit of " + std::to_string(kIpcAgentMaxPayload) +
                                           ", closing the connection to " + path
                                     : "[ipc] the reply from " + path + " was not whole within " +
                                           std::to_string(kAgentReplyTimeoutMs) + " ms, closing the connection";
        EXPECT_EQ(log.Count(line, LOG_LEVEL_ERROR), 1);

        Session second;
        EXPECT_TRUE(second.Start());
        EXPECT_EQ(agent.counts().connections, 4);
      }));
}

INSTANTIATE_TEST_SUITE_P(Replies, AgentReplyLimits,
                         ::testing::Values(
                             // Announces nearly 4 GiB and sends on after its header.
                             Reply{"FourGiBAnnouncedAndSentOn", 0xFFFFFFF0u, 32u << 20, 0},
                             // A frame one byte over the limit, sent whole.
                             Reply{"AFrameOverTheLimit", kIpcAgentMaxPayload + 1, kIpcAgentMaxPayload + 1u, 0},
                             // A small frame whose last bytes come one every 5 s: each wait for
                             // a byte is short, the reply as a whole is past the wait.
                             Reply{"TrickledAByteEveryFiveSeconds", 4, 4, 5000}),
                         [](const ::testing::TestParamInfo<Reply>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorv
