// The real screen agent (quorvad -a) typing texts on an Xvfb of its own, in
// namespaces of its own, read by a real X client as an application reads them
// (XRecorder): a text ends with its connection and with the agent, giving the
// keyboard's mapping back, and texts sent at once on two connections take
// turns, each read as sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent_process.h"
#include "core/codec/utf8_code.h"
#include "input_message.h"
#include "platform/input_injector.h"
#include "protocol/wire_constants.h"
#include "service/wire_constants.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/wait_until.h"
#include "support/x_recorder.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::XInputEvent;
constexpr auto& Client = test::AgentClient;

constexpr int kTextWaitMs = 60000;
// The pause before a spare keycode is bound to another character, as the
// README promises it (the test's own figure, so that a shorter pause fails).
constexpr int kPromisedPauseMs = 100;

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += W2UTF8(std::wstring(1, static_cast<wchar_t>(c)).c_str());
  return out;
}

// `n` characters the layout lacks, `distinct` of them, from `first` on.
std::u32string Cjk(int n, char32_t first, int distinct) {
  std::u32string text;
  for (int i = 0; i < n; ++i) text.push_back(first + static_cast<char32_t>(i % distinct));
  return text;
}

// Each character of `text`, in UTF-8.
std::vector<std::string> Characters(const std::u32string& text) {
  std::vector<std::string> out;
  for (char32_t ch : text) out.push_back(Utf8(std::u32string(1, ch)));
  return out;
}

// The agent on its own Xvfb, with a reader of what it types.
struct AgentOnX {
  test::XServer x{{"-screen", "0", "320x240x24"}};
  std::unique_ptr<test::ChildProcess> agent;
  std::unique_ptr<test::XRecorder> recorder;
  std::vector<std::string> before;  // the keyboard mapping before any text

  bool Start() {
    if (!x.ok()) return false;
    recorder = std::make_unique<test::XRecorder>(x.display());
    if (!recorder->WaitReady()) return false;
    before = test::KeyboardMapping(x.display());
    agent = std::make_unique<test::ChildProcess>(test::ScreenAgentCommand(QUORV_BINARY_DIR, x.display()));
    return !before.empty() && test::WaitForFile(kIpcScreenAgentPath);
  }
  bool WaitForPresses(size_t n, int timeout_ms = kTextWaitMs) {
    return recorder->WaitUntil(
        [&](const std::vector<XInputEvent>& events) { return test::XRecorder::PressesOf(events) >= n; }, timeout_ms);
  }
  // Waits (bounded) until the mapping is the one before the texts.
  ::testing::AssertionResult MappingAsBefore() {
    std::vector<std::string> now;
    if (test::wait_until(
            [&] {
              now = test::KeyboardMapping(x.display());
              return now == before;
            },
            20000, 50)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << test::MappingChanges(before, now);
  }
};

// Runs `body` with the agent on its own Xvfb, in namespaces of its own.
void WithAgentOnX(const std::function<void(AgentOnX&)>& body) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([&] {
              ASSERT_TRUE(test::MountServiceFolders());
              AgentOnX on;
              ASSERT_TRUE(on.Start());
              body(on);
            }));
}

// 20,000 characters the layout lacks, the connection closed once the text is
// under way: the text ends there, at most one turn later, and the keyboard's
// mapping is as before.
TEST(ScreenAgentTyping, ATextEndsWithItsConnection) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string close = "/tmp/x-close";
    auto client = Client({"type", "20000", Utf8(Cjk(2000, 0x4E00, 2000)), "wait", close});
    ASSERT_TRUE(on.WaitForPresses(200));
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();  // closed
    const size_t at_close = test::XRecorder::PressesOf(on.recorder->Events());
    EXPECT_TRUE(on.MappingAsBefore());
    const size_t after = test::XRecorder::PressesOf(on.recorder->Events()) - at_close;
    std::printf("%zu key presses after the close\n", after);
    EXPECT_LE(after, static_cast<size_t>(platform::kTurnKeyEvents / 2));
    test::ExpectEndsCleanly(*on.agent);
  });
}

// A long text, then a pointer move and a key, then the connection's close
// while the text is typed: the text ends there, and the move and the key it
// sent before it closed are still carried out (a last click is not lost).
TEST(ScreenAgentTyping, InputSentAfterATextIsCarriedOutWhenTheConnectionCloses) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string close = "/tmp/x-close";
    auto client =
        Client({"enum", "param", "0", "select", "0", "type", "20000", Utf8(Cjk(2000, 0x4E00, 2000)), "input",
                test::to_hex(test::MouseMessage(1, 8192, 8192)), "input", test::to_hex(test::KeyMessage(0x41, 0)),
                "input", test::to_hex(test::KeyMessage(0x41, kKeyFlagReleased)), "wait", close});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->wait_for("INPUT "), "len=0");
    ASSERT_TRUE(on.WaitForPresses(100));
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();  // closed
    test::ExpectPointerReaches(on.x.display(), 80, 60);
    EXPECT_TRUE(on.recorder->WaitUntil([](const std::vector<XInputEvent>& events) {
      return std::any_of(events.begin(), events.end(), [](const XInputEvent& e) { return e.text == "a"; });
    }));
    EXPECT_TRUE(on.MappingAsBefore());
    test::ExpectEndsCleanly(*on.agent);
  });
}

// SIGTERM while a 4,000-character text is typed: the agent ends with status
// 0 and no connection thread left behind, the text ends at most a turn after
// the signal, and the mapping is as before the text.
TEST(ScreenAgentTyping, AStopEndsATextAndGivesTheKeyboardBack) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string close = "/tmp/x-close";
    auto client = Client({"type", "4000", Utf8(Cjk(2000, 0x4E00, 2000)), "wait", close});
    ASSERT_TRUE(on.WaitForPresses(100));
    const size_t at_signal = test::XRecorder::PressesOf(on.recorder->Events());
    ::kill(on.agent->pid(), SIGTERM);
    const int status = on.agent->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
    EXPECT_EQ(test::KeyboardMapping(on.x.display()), on.before)
        << test::MappingChanges(on.before, test::KeyboardMapping(on.x.display()));
    // A mark after the agent's end: every key event the agent sent is read
    // before it.
    ASSERT_EQ(test::run_program({"env", "DISPLAY=" + on.x.display(), "xdotool", "key", "F12"}, 10000), "");
    ASSERT_TRUE(on.recorder->WaitUntil([](const std::vector<XInputEvent>& events) {
      return std::any_of(events.begin(), events.end(), [](const XInputEvent& e) { return e.keysym == "F12"; });
    }));
    const std::vector<XInputEvent> events = on.recorder->Events();
    const auto mark =
        std::find_if(events.begin(), events.end(), [](const XInputEvent& e) { return e.keysym == "F12"; });
    const size_t after = test::XRecorder::PressesOf(std::vector<XInputEvent>(events.begin(), mark)) - at_signal;
    std::printf("%zu key presses after the signal\n", after);
    // The text in hand ends at its next look: a turn at most.
    EXPECT_LE(after, static_cast<size_t>(platform::kTurnKeyEvents / 2));
    const std::string log = test::read_file(test::kServiceLogPath);
    EXPECT_EQ(log.find("connection threads still running after the stop"), std::string::npos);
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();
  });
}

// Three texts sent one after another on one connection, the second and
// third while the first is typed: each is answered once taken, and they are
// typed in the order sent, none lost.
TEST(ScreenAgentTyping, TextsSentWhileOneIsTypedComeInTheOrderSent) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string close = "/tmp/x-close";
    // The first about 1.5 s of pieces, the others sent at once.
    const std::u32string first = Cjk(300, 0x4E00, 300), second = Cjk(20, 0x5000, 20), third = Cjk(20, 0x5100, 20);
    auto client =
        Client({"type", "300", Utf8(first), "type", "20", Utf8(second), "type", "20", Utf8(third), "wait", close});
    EXPECT_EQ(client->read_line(kTextWaitMs), "CONNECTED");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->read_line(kTextWaitMs), "INPUT len=0");
    // What makes the order a question: all three were taken while the
    // first was typed.
    EXPECT_LT(test::XRecorder::CharactersOf(on.recorder->Events()).size(), first.size());
    const size_t total = first.size() + second.size() + third.size();
    EXPECT_TRUE(on.recorder->WaitUntil(
        [&](const std::vector<XInputEvent>& events) { return test::XRecorder::CharactersOf(events).size() >= total; },
        kTextWaitMs));
    const test::TextReading reading =
        test::XRecorder::ReadsAs(on.recorder->Events(), Characters(first + second + third), kPromisedPauseMs);
    std::printf("%s\n", reading.Told().c_str());
    EXPECT_TRUE(reading.Right()) << reading.Told();
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();
    EXPECT_TRUE(on.MappingAsBefore());
    test::ExpectEndsCleanly(*on.agent);
  });
}

// Two texts sent on two connections at the same moment, of characters apart
// from each other's: in the mixed stream each text's characters read as sent,
// in its own order, none lost; the mapping is as before once both closed.
struct AtOnceCase {
  const char* name;
  std::u32string first;
  std::u32string second;
};

void PrintTo(const AtOnceCase& c, std::ostream* out) { *out << c.name; }

// 2,000 letters, digits and punctuation from `alphabet`, Shift among them.
std::u32string Mixed(const std::u32string& alphabet, unsigned seed) {
  std::mt19937 random(seed);
  std::u32string text;
  for (int i = 0; i < 2000; ++i) text.push_back(alphabet[random() % alphabet.size()]);
  return text;
}

const AtOnceCase kAtOnceCases[] = {
    {"Cjk300Each", Cjk(300, 0x4E00, 300), Cjk(300, 0x6000, 300)},
    {"Mixed2000Each", Mixed(U"abcdefghijklmABCDEFGHIJKLM01234!\"#$%&'", 1),
     Mixed(U"nopqrstuvwxyzNOPQRSTUVWXYZ56789()*+,-./", 2)},
    // The first needs every spare keycode at each piece; the second three.
    {"OneHoldsEverySpare", Cjk(300, 0x4E00, 300), Cjk(90, 0x0100, 3)},
};

class TypingAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(TypingAtOnce, EachTextReadsAsSentInItsOwnOrder) {
  const AtOnceCase& c = GetParam();
  WithAgentOnX([&](AgentOnX& on) {
    const std::string close = "/tmp/x-close";
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (const std::u32string* text : {&c.first, &c.second}) {
      clients.push_back(Client({"type", std::to_string(text->size()), Utf8(*text), "wait", close}));
    }
    const size_t total = c.first.size() + c.second.size();
    EXPECT_TRUE(on.recorder->WaitUntil(
        [&](const std::vector<XInputEvent>& events) { return test::XRecorder::CharactersOf(events).size() >= total; },
        kTextWaitMs));
    // Each character read in time (see XRecorder::ReadsAs) in its
    // own text's order, none lost.
    const test::TextReading reading = test::XRecorder::ReadsAsEach(
        on.recorder->Events(), {Characters(c.first), Characters(c.second)}, kPromisedPauseMs);
    std::printf("%s\n", reading.Told().c_str());
    EXPECT_TRUE(reading.Right()) << reading.Told();
    ASSERT_TRUE(test::write_file(close, ""));
    for (auto& client : clients) client->wait();
    EXPECT_TRUE(on.MappingAsBefore());
    test::ExpectEndsCleanly(*on.agent);
  });
}

INSTANTIATE_TEST_SUITE_P(Texts, TypingAtOnce, ::testing::ValuesIn(kAtOnceCases),
                         [](const ::testing::TestParamInfo<AtOnceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorv
