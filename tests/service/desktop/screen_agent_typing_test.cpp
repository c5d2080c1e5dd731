// The real screen agent (quorvad -a) typing texts on an Xvfb of its own, in
// namespaces of its own, read by a real X client as an application reads them
// (XRecorder): a text ends with its connection and with the agent, giving the
// keyboard's mapping back, and texts sent at once on two connections take
// turns, each read as sent; what a connection queues is bounded in bytes, and
// what it queued is dropped once its end has waited a while on a display that
// stopped answering.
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
#include "service/desktop/input_worker.h"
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

// The events after the key press of the mark `from` (empty: from the start)
// and before that of `to` (empty: to the end); see AgentOnX::Mark.
std::vector<XInputEvent> Between(const std::vector<XInputEvent>& events, const std::string& from,
                                 const std::string& to) {
  auto mark = [&](std::vector<XInputEvent>::const_iterator start, const std::string& key) {
    return std::find_if(start, events.end(),
                        [&](const XInputEvent& e) { return e.kind == "key press" && e.keysym == key; });
  };
  auto begin = from.empty() ? events.begin() : mark(events.begin(), from);
  if (begin != events.end() && !from.empty()) ++begin;
  return std::vector<XInputEvent>(begin, to.empty() ? events.end() : mark(begin, to));
}

// The key presses among `events` that typed one of the characters of `chars`.
size_t TypedOf(const std::vector<XInputEvent>& events, const std::u32string& chars) {
  const std::vector<std::string> each = Characters(chars);
  return std::count_if(events.begin(), events.end(), [&](const XInputEvent& e) {
    return e.kind == "key press" && std::find(each.begin(), each.end(), e.text) != each.end();
  });
}

// The key presses of characters of `chars` among a recorder's events, as a
// WaitUntil condition for a long text: each call looks only at the events
// that came since the last (the recorder waits while a condition runs).
class TypedCount {
 public:
  explicit TypedCount(const std::u32string& chars) : each_(Characters(chars)) {}
  size_t operator()(const std::vector<XInputEvent>& events) {
    for (; scanned_ < events.size(); ++scanned_) {
      const XInputEvent& e = events[scanned_];
      if (e.kind == "key press" && std::find(each_.begin(), each_.end(), e.text) != each_.end()) ++typed_;
    }
    return typed_;
  }

 private:
  const std::vector<std::string> each_;
  size_t scanned_ = 0;
  size_t typed_ = 0;
};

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
  // Presses `key` (a key of the layout no text here types) with a client of
  // its own and waits (bounded) until the reader has read it: a mark among
  // the events, after every event the server carried out before the press
  // was asked for.
  bool Mark(const std::string& key) {
    return test::run_program({"env", "DISPLAY=" + x.display(), "xdotool", "key", key}, 10000) == "" &&
           recorder->WaitUntil([&](const std::vector<XInputEvent>& events) {
             return std::any_of(events.begin(), events.end(), [&](const XInputEvent& e) { return e.keysym == key; });
           });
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
    ASSERT_TRUE(on.Mark("F12"));
    const size_t after = test::XRecorder::PressesOf(Between(on.recorder->Events(), "", "F12")) - at_signal;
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

// A process stopped (SIGSTOP) for the object's life.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedProcess() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  bool ok() const { return stopped_; }

 private:
  const pid_t pid_;
  bool stopped_ = false;
};

// A paste of letters of the layout: typed with their own keys, with no
// mapping change and no pause between pieces, so only the bound on a turn's
// key events cuts it into turns.
constexpr const char32_t* kLetters = U"abcdefghijklm";
constexpr size_t kPasteLetters = 20000;

// How many of the first `n` key presses of characters of `chars` each run of
// them holds, a run ending at another character's key press.
std::vector<size_t> RunsOf(const std::vector<XInputEvent>& events, const std::u32string& chars, size_t n) {
  const std::vector<std::string> each = Characters(chars);
  std::vector<size_t> runs;
  bool in_run = false;
  size_t seen = 0;
  for (const XInputEvent& e : events) {
    if (seen == n) break;
    if (e.kind != "key press" || e.modifier) continue;
    const bool ours = std::find(each.begin(), each.end(), e.text) != each.end();
    if (ours && !in_run) runs.push_back(0);
    if (ours) ++runs.back(), ++seen;
    in_run = ours;
  }
  return runs;
}

// A paste of 20,000 letters while another connection types a long text of
// characters the layout lacks (pieces a pause apart, each a turn): the paste
// goes in turns between the other text's pieces, and the close of its
// connection ends it within a turn. (The other text's pauses hold the paste
// to a turn per piece, so that it is still under way when it is closed,
// however fast the display carries it out.)
TEST(ScreenAgentTyping, APasteOfTheLayoutsLettersGoesInTurnsAndEndsWithItsConnection) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string close_paste = "/tmp/x-close-paste", close_other = "/tmp/x-close-other";
    auto other = Client({"type", "20000", Utf8(Cjk(2000, 0x4E00, 2000)), "wait", close_other});
    ASSERT_TRUE(on.WaitForPresses(1));
    auto paste = Client({"type", std::to_string(kPasteLetters), Utf8(kLetters), "wait", close_paste});
    // Letters enough for 15 turns.
    constexpr size_t kJudged = 2000;
    TypedCount paste_typed(kLetters);
    ASSERT_TRUE(on.recorder->WaitUntil(
        [&](const std::vector<XInputEvent>& events) { return paste_typed(events) >= kJudged; }, kTextWaitMs));
    const std::vector<size_t> runs = RunsOf(on.recorder->Events(), kLetters, kJudged);
    std::printf("the first %zu letters of the paste in %zu runs, the longest %zu\n", kJudged, runs.size(),
                *std::max_element(runs.begin(), runs.end()));
    EXPECT_GT(runs.size(), 1u) << "the other text waited for all of the paste";

    ASSERT_TRUE(test::write_file(close_paste, ""));
    paste->wait();  // closed
    ASSERT_TRUE(on.Mark("F11"));
    ASSERT_TRUE(test::write_file(close_other, ""));
    other->wait();
    EXPECT_TRUE(on.MappingAsBefore());
    test::ExpectEndsCleanly(*on.agent);
    // Once the agent has ended, every key event it sent is read before this
    // mark.
    ASSERT_TRUE(on.Mark("F12"));
    const std::vector<XInputEvent> events = on.recorder->Events();
    const size_t before = TypedOf(Between(events, "", "F11"), kLetters);
    const size_t after = TypedOf(Between(events, "F11", "F12"), kLetters);
    std::printf("%zu of %zu letters typed before the close, %zu after\n", before, kPasteLetters, after);
    ASSERT_LT(before, kPasteLetters) << "the paste had ended before its connection closed";
    // The turn under way at the close, at most.
    EXPECT_LE(after, static_cast<size_t>(platform::kTurnKeyEvents / 2));
  });
}

// A text of characters the layout lacks, then 1-MiB texts sent one after
// another while it is typed: the connection's queue takes kInputQueueBytes of
// them, and the next only as the worker takes one off, once the first text
// was carried out whole. (Bounded in messages only, the agent would hold
// 64 MiB of one connection's input.)
TEST(ScreenAgentTyping, WhatAConnectionQueuesIsBoundedInBytes) {
  WithAgentOnX([](AgentOnX& on) {
    constexpr size_t kMessageBytes = 1u << 20;
    // A text message of that size: its 8-byte head, u32 n and n UTF-16 units.
    constexpr size_t kUnits = (kMessageBytes - 12) / 2;
    constexpr size_t kTaken = kInputQueueBytes / kMessageBytes;
    static_assert(kTaken < kInputQueueMessages, "the bound in bytes comes first");
    // Some 30 pieces, each a pause after the last (the spare keycodes are
    // bound again only then): seconds, however fast the machine.
    const std::u32string text = Cjk(600, 0x4E00, 600);
    const std::string close = "/tmp/x-close";
    auto client = Client({"type", std::to_string(text.size()), Utf8(text), "types", std::to_string(kTaken + 1),
                          std::to_string(kUnits), "z", "wait", close});
    EXPECT_EQ(client->read_line(), "CONNECTED");
    // The last is taken once the worker took the first off, after the
    // text: the server has carried out all of the text by then.
    for (size_t i = 0; i <= kTaken + 1; ++i) ASSERT_EQ(client->read_line(kTextWaitMs), "INPUT len=0") << i;
    ASSERT_TRUE(on.Mark("F12"));
    const size_t before = TypedOf(Between(on.recorder->Events(), "", "F12"), text);
    std::printf("%zu of %zu characters typed before the last message was taken\n", before, text.size());
    EXPECT_EQ(before, text.size());
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();
    EXPECT_TRUE(on.MappingAsBefore());
    test::ExpectEndsCleanly(*on.agent);
  });
}

// One message above the bound in bytes, into an empty queue: taken all the
// same, since the room it waits for could never come.
TEST(ScreenAgentTyping, AMessageAboveTheBoundInBytesIsTakenIntoAnEmptyQueue) {
  WithAgentOnX([](AgentOnX& on) {
    // Its head and count (12 bytes) and the units put it past the bound.
    constexpr size_t kUnits = kInputQueueBytes / 2;
    const std::string close = "/tmp/x-close";
    auto client = Client({"types", "1", std::to_string(kUnits), "z", "wait", close});
    EXPECT_EQ(client->read_line(), "CONNECTED");
    EXPECT_EQ(client->read_line(kTextWaitMs), "INPUT len=0") << "the message was not taken";
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();
    test::ExpectEndsCleanly(*on.agent);
  });
}

// SIGTERM while the display's server is stopped, with kInputQueueMessages
// keys queued behind one that waits on it (each would wait kXAnswerBoundMs,
// for the server or for a new connection to it): what is left is dropped
// kInputDrainMs after the connection's end, so the stop ends every
// connection thread within its wait and the agent with status 0.
TEST(ScreenAgentTyping, AStopWhileTheDisplayIsStoppedDropsTheKeysQueued) {
  WithAgentOnX([](AgentOnX& on) {
    const std::string go = "/tmp/x-go", close = "/tmp/x-close";
    auto client = Client({"type", "1", "x", "wait", go, "inputs", std::to_string(kInputQueueMessages),
                          test::to_hex(test::KeyMessage(0x41, 0)), "wait", close});
    // The connection's display connection is open.
    ASSERT_TRUE(on.recorder->WaitUntil([](const std::vector<XInputEvent>& events) { return TypedOf(events, U"x"); }));
    StoppedProcess stopped(on.x.pid());
    ASSERT_TRUE(stopped.ok());
    ASSERT_TRUE(test::write_file(go, ""));
    ASSERT_EQ(client->wait_for("INPUTS "), std::to_string(kInputQueueMessages));
    ::kill(on.agent->pid(), SIGTERM);
    const int status = on.agent->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
    const std::string log = test::read_file(test::kServiceLogPath);
    EXPECT_EQ(log.find("connection threads still running after the stop"), std::string::npos);
    ASSERT_TRUE(test::write_file(close, ""));
    client->wait();
  });
}

}  // namespace
}  // namespace quorv
