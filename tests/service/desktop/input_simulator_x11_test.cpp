// The input simulator against a real X server (Xvfb) and a real client that
// records what it receives; the pointer is read back with XQueryPointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "core/codec/utf8_code.h"
#include "input_message.h"
#include "platform/spare_keycodes.h"
#include "service/desktop/input_simulator.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/wait_until.h"
#include "support/x_display_proxy.h"
#include "support/x_recorder.h"
#include "support/xkb_group.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::KeyMessage;
using test::MouseMessage;
using test::TextMessage;
using test::XInputEvent;

// The F12 presses among the events: the marks a test types after what it
// checks.
size_t Marks(const std::vector<XInputEvent>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const XInputEvent& e) { return e.kind == "key press" && e.keysym == "F12"; });
}

// The events with the marks left out.
std::vector<XInputEvent> Unmarked(const std::vector<XInputEvent>& events) {
  std::vector<XInputEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [](const XInputEvent& e) { return e.keysym != "F12"; });
  return out;
}

// The pause before a spare keycode is bound to another character, as the
// README promises it (the test's own figure, so that a shorter pause fails).
constexpr int kPromisedPauseMs = 100;

// F20's virtual-key code: a key Xvfb's keymap lacks, so it goes on a spare
// keycode.
constexpr uint8_t kF20 = 0x83;

class SimulatorOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    server_ = std::make_unique<test::XServer>();
    ASSERT_TRUE(server_->ok());
    recorder_ = std::make_unique<test::XRecorder>(server_->display());
    ASSERT_TRUE(recorder_->WaitReady());
    simulator_ = new CInputSimulator(server_->display());
    simulator_->SetDisplay(0, 0, 1920, 1080);
  }
  void TearDown() override {
    simulator_ = nullptr;  // closes its connection before the server goes
    recorder_.reset();
    server_.reset();
  }

  // Through the fixture's simulator, or another of the same display.
  void Send(const std::string& message, CInputSimulator* simulator = nullptr) {
    CRefObj<IBuffer> buffer = cpy2buf(message.data(), static_cast<unsigned long>(message.size()));
    ASSERT_TRUE((simulator ? simulator : simulator_.get())->Render(buffer));
  }

  bool WaitForPointer(int x, int y) {
    for (int i = 0; i < 500; ++i) {
      int px = -1, py = -1;
      if (test::QueryPointer(server_->display(), px, py) && px == x && py == y) return true;
      usleep(10000);
    }
    return false;
  }

  // Types `text` (code points of the Basic Multilingual Plane), then F12 as a
  // mark, and waits (bounded) until the recorder read the mark: the server
  // handles one client's requests in order, so it read every key of the text.
  bool TypeThrough(const std::u32string& text) {
    const std::u16string units(text.begin(), text.end());
    Send(TextMessage(units, static_cast<uint32_t>(units.size())));
    return Mark();
  }
  bool Mark() {
    const size_t marks = Marks(recorder_->Events());
    Send(KeyMessage(0x7B, 0));
    Send(KeyMessage(0x7B, kKeyFlagReleased));
    return recorder_->WaitUntil([&](const std::vector<XInputEvent>& events) { return Marks(events) > marks; }, 30000);
  }

  // The recorder's events from index `first` on.
  std::vector<XInputEvent> EventsSince(size_t first) const {
    const std::vector<XInputEvent> all = recorder_->Events();
    return std::vector<XInputEvent>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  }

  bool WaitForButtons(size_t n) {
    return recorder_->WaitUntil(
        [&](const std::vector<XInputEvent>& events) { return test::XRecorder::ButtonsOf(events).size() >= n; });
  }

  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<test::XRecorder> recorder_;
  CRefObj<CInputSimulator> simulator_;
};

TEST_F(SimulatorOnX, PointerLandsOnTheScaledPoint) {
  Send(MouseMessage(1, 16384, 8192));
  EXPECT_TRUE(WaitForPointer(960, 270));
  Send(MouseMessage(1, 32767, 32767));
  EXPECT_TRUE(WaitForPointer(1919, 1079));
  simulator_->SetDisplay(800, 100, 640, 480);
  Send(MouseMessage(1, 0, 0));
  EXPECT_TRUE(WaitForPointer(800, 100));
}

TEST_F(SimulatorOnX, ButtonsWheelAndDoubleClick) {
  // Presses along a diagonal, right and middle further along.
  int16_t at = 4096;
  for (uint8_t kind : {2, 3, 5, 6, 8, 9}) {
    Send(MouseMessage(kind, at, at));
    if (kind % 3 == 0) at += 8192;  // after each release
  }
  ASSERT_TRUE(WaitForButtons(6));
  EXPECT_EQ(recorder_->Buttons(),
            (std::vector<std::string>{"press 1", "release 1", "press 3", "release 3", "press 2", "release 2"}));

  // Press, release, double click, release: exactly two clicks.
  for (uint8_t kind : {2, 3, 4, 3}) Send(MouseMessage(kind, 100, 100));
  Send(MouseMessage(11, 100, 100, 2));
  Send(MouseMessage(12, 100, 100, -1));
  ASSERT_TRUE(WaitForButtons(6 + 4 + 6));
  const std::vector<std::string> all = recorder_->Buttons();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()),
            (std::vector<std::string>{"press 1", "release 1", "press 1", "release 1", "press 4", "release 4", "press 4",
                                      "release 4", "press 5", "release 5"}));
  EXPECT_TRUE(test::Screenshot(server_->display(), test::ArtefactPath("input_simulator_clicks.png")));
}

std::vector<std::string> KeyPresses(const std::vector<XInputEvent>& events) {
  std::vector<std::string> out;
  for (const XInputEvent& e : events) {
    if (e.kind == "key press") out.push_back(e.keysym);
  }
  return out;
}

TEST_F(SimulatorOnX, KeysArriveWithTheirKeySymsAndText) {
  // A key the server's keymap lacks is bound on the fly.
  struct Candidate {
    uint8_t code;
    const char* name;
  } candidates[] = {
      {0xE9, "Hiragana_Katakana"}, {0xFE, "Clear"}, {0x83, "F20"}, {0x92, "KP_Equal"}, {0xAD, "XF86AudioMute"}};
  const Candidate* absent = nullptr;
  for (const Candidate& c : candidates) {
    if (!test::KeymapHas(server_->display(), c.name)) {
      absent = &c;
      break;
    }
  }

  Send(KeyMessage(0x41, 0));
  Send(KeyMessage(0x41, 1));
  Send(KeyMessage(0x10, 0));  // Shift
  Send(KeyMessage(0x42, 0));
  Send(KeyMessage(0x42, 1));
  Send(KeyMessage(0x10, 1));
  Send(KeyMessage(0x70, 0));  // F1
  Send(KeyMessage(0x70, 1));
  std::vector<std::string> expected = {"a", "Shift_L", "B", "F1"};
  if (absent) {
    Send(KeyMessage(absent->code, 0));
    Send(KeyMessage(absent->code, 1));
    expected.push_back(absent->name);
  }
  ASSERT_TRUE(recorder_->WaitUntil([&](const std::vector<XInputEvent>& e) {
    return KeyPresses(e).size() >= expected.size();
  })) << ::testing::PrintToString(KeyPresses(recorder_->Events()));
  EXPECT_EQ(KeyPresses(recorder_->Events()), expected);
  EXPECT_EQ(recorder_->Typed().substr(0, 2), "aB");
  if (!absent) std::printf("every candidate KeySym is in this server's keymap\n");
}

TEST_F(SimulatorOnX, TextArrivesExactlyAndInOrder) {
  const std::u16string text = u"h\u00e9llo \u2713 \U0001F600";
  const std::string utf8 = "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80";
  Send(TextMessage(text, static_cast<uint32_t>(text.size())));
  Send(TextMessage(text, static_cast<uint32_t>(text.size())));
  EXPECT_TRUE(recorder_->WaitUntil([&](const std::vector<XInputEvent>& events) {
    return test::XRecorder::TypedOf(events).size() >= 2 * utf8.size();
  }));
  EXPECT_EQ(recorder_->Typed(), utf8 + utf8);
}

// A text with more distinct characters than the keyboard has spare keycodes
// goes in pieces, each bound anew before it is typed: every character is
// pressed, none lost. (Counted by presses: a piece rebinds keycodes whose
// earlier events the recorder may read with the newer mapping.)
TEST_F(SimulatorOnX, TextWithMoreDistinctCharactersThanSpareKeycodesIsTypedWhole) {
  constexpr char16_t kFirst = 0x4E00;  // CJK ideographs: none in the keymap
  constexpr int kCharacters = 300;
  std::u16string text;
  for (int i = 0; i < kCharacters; ++i) text.push_back(static_cast<char16_t>(kFirst + i));
  Send(TextMessage(text, static_cast<uint32_t>(text.size())));
  auto presses = [](const std::vector<XInputEvent>& events) {
    int n = 0;
    for (const XInputEvent& event : events) n += event.kind == "key press" ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(recorder_->WaitUntil(
      [&](const std::vector<XInputEvent>& events) { return presses(events) >= kCharacters; }, 30000));
  EXPECT_EQ(presses(recorder_->Events()), kCharacters);
}

std::u32string Cjk(int n, char32_t first) {
  std::u32string text;
  for (int i = 0; i < n; ++i) text.push_back(first + static_cast<char32_t>(i));
  return text;
}

std::string Utf8(char32_t c) { return W2UTF8(std::wstring(1, static_cast<wchar_t>(c)).c_str()); }

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += Utf8(c);
  return out;
}

std::vector<std::string> Characters(const std::u32string& text) {
  std::vector<std::string> out;
  for (char32_t c : text) out.push_back(Utf8(c));
  return out;
}

// What an application reads of a typed text: XRecorder translates each key
// press with the keyboard mapping it holds when it reads it, reading each
// event as it comes or a while after (less than the pause the injector keeps
// before it binds a spare keycode to another character). A press the machine
// kept the reader from translating within the pause is counted but not judged
// (XRecorder::ReadsAs); a case where most were is skipped, its judged presses
// checked all the same.
struct ReadCase {
  const char* name;
  std::u32string text;
  enum Held { kNothing, kCapsLock, kShift } held;  // by a key message before the text
  bool on_the_layout;                              // every character on the layout's keys: no mapping change
  int times = 1;  // sent this many times, each its own message: a later text finds the earlier's bindings
  const char* layouts = nullptr;  // setxkbmap's -layout before the text; null: Xvfb's own
  int group = 0;                  // the group (layout) locked
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::u32string MixedText() {
  const std::u32string alphabet =
      U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  std::mt19937 random(20240611);
  std::u32string text;
  for (int i = 0; i < 2000; ++i) text.push_back(alphabet[random() % alphabet.size()]);
  return text;
}

const ReadCase kReadCases[] = {
    {"Sentence", U"The quick brown fox jumps over the lazy dog.", ReadCase::kNothing, true},
    {"Mixed2000", MixedText(), ReadCase::kNothing, true},
    {"Mixed2000CapsLockOn", MixedText(), ReadCase::kCapsLock, true},
    {"Mixed2000ShiftHeld", MixedText(), ReadCase::kShift, true},
    // 300 distinct characters for Xvfb's 19 spare keycodes.
    {"Cjk300", Cjk(300, 0x4E00), ReadCase::kNothing, false},
    // More than the spare keycodes, twice: the second text rebinds the
    // keycodes the first left bound.
    {"Cjk30Twice", Cjk(30, 0x4E00), ReadCase::kNothing, false, 2},
    // The second layout's group locked: its keys at both levels, typed as its
    // own keys; the first layout's letters are not on it.
    {"SecondGroupLocked", U"\u041f\u0440\u0438\u0432\u0435\u0442, \u041c\u0418\u0420 \u0451\u0401", ReadCase::kNothing,
     true, 1, "de,ru", 1},
    {"SecondGroupLockedFirstGroupsLetters", U"\u043f\u0440\u0438\u0432\u0435\u0442 abc", ReadCase::kNothing, false, 1,
     "de,ru", 1},
    // The German layout's third level (AltGr) and its other levels.
    {"GermanThirdLevel", U"@\u20ac{}[]|~\\\u00b5\u00b2\u00b3 \u00e4\u00f6\u00fc\u00df \u00c4\u00d6\u00dc?",
     ReadCase::kNothing, true, 1, "de", 0},
};
// The reader's lag behind each event, in ms: none, and well inside the pause.
constexpr int kReadLags[] = {0, 30};

constexpr unsigned kShiftMask = 1u << 0, kLockMask = 1u << 1;  // X's modifier bits

class TextAsReadOnX : public SimulatorOnX, public ::testing::WithParamInterface<std::tuple<ReadCase, int>> {};

TEST_P(TextAsReadOnX, EveryCharacterReadsAsSent) {
  const ReadCase& c = std::get<0>(GetParam());
  const int lag_ms = std::get<1>(GetParam());
  recorder_.reset();
  if (c.layouts) {
    // A keymap the test cannot set fails the case: it would pass unchecked.
    ASSERT_TRUE(test::have_program("setxkbmap")) << "setxkbmap not installed";
    ASSERT_EQ(test::run_program({"setxkbmap", "-display", server_->display(), "-layout", c.layouts}), "");
    if (c.group) {
      ASSERT_TRUE(test::LockXkbGroup(server_->display(), c.group));
    }
  }
  recorder_ = std::make_unique<test::XRecorder>(server_->display(), lag_ms);
  ASSERT_TRUE(recorder_->WaitReady());
  // The first key event of XTest's keyboard gives the server's core keyboard
  // that device's keymap, which clients are told of as a mapping change: a
  // mark before the text keeps it out of the text's events.
  ASSERT_TRUE(Mark());
  const size_t first = recorder_->Events().size();
  if (c.held == ReadCase::kCapsLock) Send(KeyMessage(0x14, kKeyFlagToggleLock | kKeyFlagLockOn));
  if (c.held == ReadCase::kShift) Send(KeyMessage(0x10, 0));
  std::u32string sent;
  for (int i = 0; i < c.times; ++i) {
    ASSERT_TRUE(TypeThrough(c.text));
    sent += c.text;
  }

  const std::vector<XInputEvent> events = Unmarked(EventsSince(first));
  // Each character's key press against the character, in order, where the
  // reader translated it within the pause.
  const test::TextReading reading = test::XRecorder::ReadsAs(events, Characters(sent), kPromisedPauseMs);
  const int notifies = test::XRecorder::MappingNotifiesOf(events);
  std::printf("%s, read %d ms late: %s, %d mapping notifications\n", c.name, lag_ms, reading.Told().c_str(),
              notifies);
  EXPECT_TRUE(reading.Right()) << reading.Told();
  if (c.on_the_layout) {
    // No binding changes under the reader: the whole text is judged.
    EXPECT_EQ(test::XRecorder::TypedOf(events), Utf8(sent));
    EXPECT_EQ(notifies, 0);
  }

  // The keyboard's state is as the key messages left it.
  int x = 0, y = 0;
  unsigned modifiers = 0;
  ASSERT_TRUE(test::QueryPointer(server_->display(), x, y, &modifiers));
  EXPECT_EQ(modifiers & kLockMask, c.held == ReadCase::kCapsLock ? kLockMask : 0u);
  EXPECT_EQ(modifiers & kShiftMask, c.held == ReadCase::kShift ? kShiftMask : 0u);
  if (c.held == ReadCase::kShift) {
    Send(KeyMessage(0x10, kKeyFlagReleased));
    EXPECT_TRUE(test::wait_until(
        [&] { return test::QueryPointer(server_->display(), x, y, &modifiers) && (modifiers & kShiftMask) == 0; }));
  }
  if (!c.on_the_layout && reading.judged * 2 < reading.read) {
    GTEST_SKIP() << "the machine kept the reader from translating most presses within the pause: " << reading.Told();
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, TextAsReadOnX,
                         ::testing::Combine(::testing::ValuesIn(kReadCases), ::testing::ValuesIn(kReadLags)),
                         [](const ::testing::TestParamInfo<std::tuple<ReadCase, int>>& info) {
                           const int lag_ms = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (lag_ms ? "ReadLate" + std::to_string(lag_ms) + "ms" : "ReadAtOnce");
                         });

// The line of `code` in a KeyboardMapping; empty when it has none.
std::string MappingOf(const std::vector<std::string>& mapping, int code) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "keycode %3d =", code);
  for (const std::string& line : mapping) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

bool Spare(const std::vector<std::string>& mapping, int code) {
  const std::string line = MappingOf(mapping, code);
  return !line.empty() && line.back() == '=';
}

// The highest spare keycode of `mapping`, 0 when there is none.
int HighestSpare(const std::vector<std::string>& mapping) {
  int code = 0;
  for (int c = 8; c < 256; ++c) code = Spare(mapping, c) ? c : code;
  return code;
}

// Waits (bounded) until the mapping of `display` is `expected`: the last
// injector's close gives the keycodes back on its way out.
::testing::AssertionResult MappingComesTo(const std::string& display, const std::vector<std::string>& expected) {
  std::vector<std::string> now;
  if (test::wait_until(
          [&] {
            now = test::KeyboardMapping(display);
            return now == expected;
          },
          10000, 50)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << test::MappingChanges(expected, now);
}

// A keycode another client mapped after the injector opened, between spare
// keycodes that a text binds, keeps its mapping through the text and after
// the injector closes, when the spare keycodes get their empty mapping back.
TEST_F(SimulatorOnX, AKeycodeAnotherClientMappedKeepsThatMapping) {
  if (!test::have_program("xmodmap")) GTEST_SKIP() << "xmodmap not installed";
  const std::string display = server_->display();
  constexpr int kCode = 52;  // "z Z" on Xvfb's own mapping
  const std::vector<std::string> before = test::KeyboardMapping(display);
  ASSERT_FALSE(Spare(before, kCode)) << MappingOf(before, kCode);
  int below = 0, above = 0;
  for (int code = 8; code < 256; ++code) (code < kCode ? below : above) += Spare(before, code) ? 1 : 0;
  ASSERT_TRUE(below > 0 && above > 0) << "no spare keycode on each side of " << kCode;

  ASSERT_TRUE(TypeThrough(U"a"));  // the injector's connection is open
  ASSERT_EQ(test::run_program({"xmodmap", "-display", display, "-e", "keycode 52 = q Q"}), "");
  const std::vector<std::string> mapped = test::KeyboardMapping(display);
  ASSERT_EQ(MappingOf(mapped, kCode).rfind("keycode  52 = q Q", 0), 0u) << MappingOf(mapped, kCode);

  // 30 characters the layout lacks: more than the spare keycodes, so all are
  // bound, some twice.
  ASSERT_TRUE(TypeThrough(Cjk(30, 0x4F00)));
  const std::vector<std::string> during = test::KeyboardMapping(display);
  EXPECT_NE(during, mapped) << "the text bound no keycode";
  EXPECT_EQ(MappingOf(during, kCode), MappingOf(mapped, kCode));

  simulator_ = nullptr;
  EXPECT_TRUE(MappingComesTo(display, mapped)) << "after the injector closed";
}

// A keycode another client maps while a long text rebinds every spare keycode
// (0.5 s into it, here once the text is under way) is the other client's from
// then on: no later piece binds it, and the close leaves it mapped.
TEST_F(SimulatorOnX, ASpareKeycodeAnotherClientMapsDuringATextKeepsThatMapping) {
  if (!test::have_program("xmodmap")) GTEST_SKIP() << "xmodmap not installed";
  const std::string display = server_->display();
  ASSERT_TRUE(Mark());
  const std::vector<std::string> before = test::KeyboardMapping(display);
  const int code = HighestSpare(before);
  ASSERT_NE(code, 0) << "no spare keycode";
  const std::string assignment = "keycode " + std::to_string(code) + " = F13";

  std::string mapped;  // its line once the other client mapped it
  std::thread other([&] {
    if (!recorder_->WaitUntil(
            [](const std::vector<XInputEvent>& events) { return test::XRecorder::PressesOf(events) >= 20; }))
      return;
    test::run_program({"xmodmap", "-display", display, "-e", assignment});
    mapped = MappingOf(test::KeyboardMapping(display), code);
  });
  const size_t presses = test::XRecorder::PressesOf(recorder_->Events());
  ASSERT_TRUE(TypeThrough(Cjk(300, 0x4E00)));
  other.join();
  ASSERT_NE(mapped.find("F13"), std::string::npos) << mapped;
  EXPECT_GE(test::XRecorder::PressesOf(recorder_->Events()), presses + 300);
  EXPECT_EQ(MappingOf(test::KeyboardMapping(display), code), mapped) << "after the text";

  simulator_ = nullptr;
  std::vector<std::string> expected = before;
  for (std::string& line : expected) line = line == MappingOf(before, code) ? mapped : line;
  EXPECT_TRUE(MappingComesTo(display, expected)) << "after the injector closed";
}

// The display's spare-keycode set as a test holds it: joined, its seam (called
// between a binding's read of the mapping and its change) set within a turn,
// as the set's fields are a turn holder's; cleared and left at the end.
class SetSeam {
 public:
  using Call = std::function<void(const std::vector<uint8_t>& codes)>;
  explicit SetSeam(const std::string& display) : set_(platform::SpareKeycodes::Join(display)) {}
  ~SetSeam() { Leave(); }
  SetSeam(const SetSeam&) = delete;
  SetSeam& operator=(const SetSeam&) = delete;
  void Set(Call call) {
    platform::SpareKeycodes::Turn turn(*set_, this, nullptr);
    set_->beforeChange = std::move(call);
  }
  // Read only from the seam's call, which runs within a turn.
  const platform::SpareKeycodes& set() const { return *set_; }
  // Before the display's last simulator closes, so that it is the last.
  void Leave() {
    if (!set_) return;
    Set(nullptr);
    set_->Leave();
    set_.reset();
  }

 private:
  std::shared_ptr<platform::SpareKeycodes> set_;
};

// Another client maps a spare keycode right between a binding's read of the
// mapping (which finds the keycode free) and its change, round after round:
// the server carries out no other client's request between those two, so the
// other client's mapping lands after the change and is never overwritten. The
// display's set calls the test between the read and the change; there the
// other client maps the keycode and the test waits (bounded) for the server
// to carry it out, which it does at once unless the binding holds the server.
TEST_F(SimulatorOnX, AnotherClientsMappingBetweenABindingsReadAndChangeIsNeverOverwritten) {
  const std::string display = server_->display();
  ASSERT_TRUE(Mark());
  const std::vector<std::string> before = test::KeyboardMapping(display);
  const int code = HighestSpare(before);
  ASSERT_NE(code, 0) << "no spare keycode";
  test::XKeycodeMapper other(display);
  ASSERT_TRUE(other.ok());

  constexpr int kRounds = 3;
  constexpr auto kOtherClientBound = std::chrono::milliseconds(500);
  bool armed = false;  // set before each round's text, read on this thread (Send types on it)
  int races = 0;       // rounds whose binding met the other client's mapping between its read and change
  std::future<bool> mapped;
  SetSeam seam(display);
  seam.Set([&](const std::vector<uint8_t>& codes) {
    if (!armed || std::find(codes.begin(), codes.end(), code) == codes.end()) return;
    armed = false;
    ++races;
    mapped = std::async(std::launch::async, [&] { return other.Map(code, "F13"); });
    mapped.wait_for(kOtherClientBound);
  });
  int overwrites = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    // Spare again, so that the round's text binds it: 19 new characters take
    // every spare keycode.
    EXPECT_TRUE(other.Map(code, ""));
    armed = true;
    EXPECT_TRUE(TypeThrough(Cjk(19, static_cast<char32_t>(0x4E00 + 19 * round))));
    EXPECT_TRUE(mapped.valid() && mapped.get());
    if (MappingOf(test::KeyboardMapping(display), code).find("F13") == std::string::npos) ++overwrites;
  }
  seam.Leave();
  EXPECT_EQ(races, kRounds);
  EXPECT_EQ(overwrites, 0);

  const std::string mapping = MappingOf(test::KeyboardMapping(display), code);
  simulator_ = nullptr;
  std::vector<std::string> expected = before;
  for (std::string& line : expected) line = line == MappingOf(before, code) ? mapping : line;
  EXPECT_TRUE(MappingComesTo(display, expected)) << "after the injector closed";
}

// A key message holds F20 (a key Xvfb lacks, so on a spare keycode) down
// through a text of more distinct characters than spare keycodes: no piece
// rebinds F20's keycode while it is down, every character is pressed, and
// F20 is released once, by its own message; the last close gives the
// keyboard its mapping back. Also when another connection of the display
// types and leaves while F20 is down: the set is the one left's still.
TEST_F(SimulatorOnX, AKeyHeldDownOnASpareKeycodeKeepsItThroughAText) {
  const std::string display = server_->display();
  for (const bool another_leaves : {false, true}) {
    SCOPED_TRACE(another_leaves ? "another connection leaves while F20 is down" : "alone");
    simulator_ = new CInputSimulator(display);
    simulator_->SetDisplay(0, 0, 1920, 1080);
    ASSERT_TRUE(Mark());
    const std::vector<std::string> before = test::KeyboardMapping(display);
    const size_t first = recorder_->Events().size();
    const std::u32string text = Cjk(300, 0x4E00);
    Send(KeyMessage(kF20, 0));
    size_t others = 0;  // the leaving connection's characters
    if (another_leaves) {
      CRefObj<CInputSimulator> other = new CInputSimulator(display);
      other->SetDisplay(0, 0, 1920, 1080);
      const std::u32string its = Cjk(3, 0x5000);
      Send(TextMessage(std::u16string(its.begin(), its.end()), static_cast<uint32_t>(its.size())), other.get());
      others = its.size();
    }
    ASSERT_TRUE(TypeThrough(text));
    Send(KeyMessage(kF20, kKeyFlagReleased));
    ASSERT_TRUE(Mark());

    // Counted by presses: a reader behind the typing may read a key with the
    // next piece's mapping, which is the pause's matter, not the held key's.
    const std::vector<XInputEvent> all = recorder_->Events();
    size_t typed = 0;
    std::vector<std::string> f20;  // F20's events, and a text press after F20's release
    for (size_t i = first; i < all.size(); ++i) {
      const XInputEvent& e = all[i];
      if (e.keysym == "F20") f20.push_back(e.kind);
      if (e.kind != "key press" || e.modifier || e.keysym == "F12" || e.keysym == "F20") continue;
      ++typed;
      if (!f20.empty() && f20.back() == "key release") f20.push_back("text");
    }
    EXPECT_EQ(typed, text.size() + others);
    EXPECT_EQ(f20, (std::vector<std::string>{"key press", "key release"}));
    simulator_ = nullptr;
    EXPECT_TRUE(MappingComesTo(display, before)) << "after the last close";
  }
}

// Inputs sent back to back after a first text was typed and read: texts, and
// key messages of a key the layout lacks. Each press the reader translates
// within the pause reads as sent: a keycode a piece rebinds, whichever of its
// keycodes it is, kept its character a pause past its last key event, from a
// key message as from a text. The reader is an application busy while they
// are sent, until a binding is about to rebind a keycode (the set's seam
// lets it go there): it then reads what came meanwhile at once, fetching the
// mapping at a mapping notification as it is after that change, so a key
// typed after a notification on a keycode rebound within the pause reads as
// the later character. A binding used again is the most recent one: the
// next character the layout lacks takes the least recently used binding,
// and the one used again needs no change at its next use (the keycodes
// changed are counted). Another client keeps most spare keycodes mapped
// where a case needs a piece of few keycodes.
struct Input {
  std::u32string text;
  uint8_t key = 0;  // a key message's virtual-key code, instead of a text
  uint16_t flags = 0;
};
Input Text(const std::u32string& text) { return Input{text}; }
Input Key(uint8_t key, uint16_t flags) { return Input{U"", key, flags}; }

struct RebindCase {
  const char* name;
  size_t left;              // spare keycodes another client leaves to the simulator, the highest (0: all)
  std::u32string first;     // typed and read before the rest
  bool lowest_back;         // the other client gives the lowest spare keycode back right before `then`
  std::vector<Input> then;  // sent back to back
  int changed;              // the keycodes whose mapping `then` changes; -1: not counted
};

void PrintTo(const RebindCase& c, std::ostream* out) { *out << c.name; }

const RebindCase kRebindCases[] = {
    // A character on the one spare keycode left; then at once the lowest
    // given back (a keycode never used), the character again and two new
    // ones: their piece rebinds the keycode never used and the one just used.
    {"AKeycodeNeverUsedAndOneJustUsed", 1, Cjk(1, 0x4E00), true, {Text(Cjk(1, 0x4E00)), Text(Cjk(2, 0x5000))}, -1},
    // F20 (a key Xvfb lacks) bound to the one spare keycode left, pressed and
    // released, then at once a character: it takes F20's keycode.
    {"AKeyMessagesKeycode", 1, U"ab", false, {Key(kF20, 0), Key(kF20, kKeyFlagReleased), Text(Cjk(1, 0x4E00))}, -1},
    // 19 characters, the first of them again, one new, the first again: one
    // keycode changed, for the new one.
    {"ABindingUsedAgain", 0, Cjk(19, 0x4E00), false, {Text(U"\u4e00"), Text(U"\u5000"), Text(U"\u4e00")}, 1},
};

class RebindOnX : public SimulatorOnX, public ::testing::WithParamInterface<RebindCase> {};

TEST_P(RebindOnX, EachPressReadsAsSentWithNoChangeBeyondTheLeastRecentlyUsed) {
  const RebindCase& c = GetParam();
  const std::string display = server_->display();
  ASSERT_TRUE(Mark());
  const size_t first = recorder_->Events().size();
  test::XKeycodeMapper other(display);
  ASSERT_TRUE(other.ok());
  std::vector<int> kept;  // spare keycodes the other client maps, lowest first
  if (c.left) {
    const std::vector<std::string> mapping = test::KeyboardMapping(display);
    for (int code = 8; code < 256; ++code) {
      if (Spare(mapping, code)) kept.push_back(code);
    }
    ASSERT_GT(kept.size(), c.left) << "too few spare keycodes";
    kept.resize(kept.size() - c.left);
    for (int code : kept) ASSERT_TRUE(other.Map(code, "F13"));
  }
  std::vector<std::string> sent = Characters(c.first);  // each press's text; a key message's F20 has none
  ASSERT_TRUE(TypeThrough(c.first));
  const std::vector<std::string> mapping = test::KeyboardMapping(display);
  SetSeam seam(display);
  seam.Set([&](const std::vector<uint8_t>& codes) {
    if (std::any_of(codes.begin(), codes.end(), [&](uint8_t code) { return seam.set().IsBound(code); })) {
      recorder_->Hold(false);
    }
  });
  recorder_->Hold(true);
  if (c.lowest_back) {
    ASSERT_TRUE(other.Map(kept.front(), ""));
  }
  for (const Input& input : c.then) {
    if (input.key) {
      Send(KeyMessage(input.key, input.flags));
      if (!(input.flags & kKeyFlagReleased)) sent.push_back("");
    } else {
      Send(TextMessage(std::u16string(input.text.begin(), input.text.end()), static_cast<uint32_t>(input.text.size())));
      for (const std::string& character : Characters(input.text)) sent.push_back(character);
    }
  }
  recorder_->Hold(false);
  ASSERT_TRUE(Mark());
  const test::TextReading reading = test::XRecorder::ReadsAs(Unmarked(EventsSince(first)), sent, kPromisedPauseMs);
  std::printf("%s: %s\n", c.name, reading.Told().c_str());
  EXPECT_TRUE(reading.Right()) << reading.Told();
  if (c.changed >= 0) {
    const std::vector<std::string> now = test::KeyboardMapping(display);
    int changed = 0;
    for (const std::string& line : now) changed += std::count(mapping.begin(), mapping.end(), line) ? 0 : 1;
    EXPECT_EQ(changed, c.changed) << test::MappingChanges(mapping, now);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RebindOnX, ::testing::ValuesIn(kRebindCases),
                         [](const ::testing::TestParamInfo<RebindCase>& info) { return std::string(info.param.name); });

// A key message's Shift pressed or let go between two texts: the second text
// finds Shift as it is then, lets it go for its own keys and leaves it as it
// found it, so the text and a key typed after it read as sent.
TEST_F(SimulatorOnX, EachTextFindsShiftAsTheKeyMessagesLeftIt) {
  const std::u32string text = U"ab1";
  for (const bool held_through_first : {false, true}) {
    SCOPED_TRACE(held_through_first ? "Shift let go after the first text" : "Shift pressed after the first text");
    // A new simulator reads the keyboard at its first text.
    simulator_ = new CInputSimulator(server_->display());
    simulator_->SetDisplay(0, 0, 1920, 1080);
    ASSERT_TRUE(Mark());
    const size_t first = recorder_->Events().size();
    if (held_through_first) Send(KeyMessage(0x10, 0));
    ASSERT_TRUE(TypeThrough(text));
    Send(KeyMessage(0x10, held_through_first ? kKeyFlagReleased : 0));
    ASSERT_TRUE(TypeThrough(text));
    if (!held_through_first) Send(KeyMessage(0x10, kKeyFlagReleased));
    Send(KeyMessage(0x41, 0));
    Send(KeyMessage(0x41, kKeyFlagReleased));
    ASSERT_TRUE(Mark());
    EXPECT_EQ(test::XRecorder::TypedOf(EventsSince(first)), "ab1ab1a");
  }
}

// A character another simulator of the display bound stays the set's: a text
// that needs more keycodes than are spare rebinds that keycode on the way,
// and types the character, after those, through a binding of its own.
TEST_F(SimulatorOnX, ACharacterAnotherSimulatorBoundIsNoLayoutKey) {
  CRefObj<CInputSimulator> other = new CInputSimulator(server_->display());
  other->SetDisplay(0, 0, 1920, 1080);
  ASSERT_TRUE(Mark());
  const size_t first = recorder_->Events().size();
  const std::u32string bound = Cjk(1, 0x4E00);
  const std::u16string units(bound.begin(), bound.end());
  Send(TextMessage(units, static_cast<uint32_t>(units.size())), other.get());
  const std::u32string text = Cjk(60, 0x4F00) + bound;
  ASSERT_TRUE(TypeThrough(text));
  const test::TextReading reading =
      test::XRecorder::ReadsAs(Unmarked(EventsSince(first)), Characters(bound + text), kPromisedPauseMs);
  EXPECT_TRUE(reading.Right()) << reading.Told();
}

// A text that ends while it waits for its turn (its connection closed) gives
// its place in the queue up: the display's other texts, one waiting before it
// and one sent after the close, are typed whole, and the last close gives the
// keyboard its mapping back. The test holds a turn of the display's set
// itself while the closing text asks for one, so that it surely waits.
TEST_F(SimulatorOnX, ATextEndedWhileWaitingForItsTurnLeavesTheTurnsToTheOthers) {
  const std::string display = server_->display();
  const std::vector<std::string> before = test::KeyboardMapping(display);
  ASSERT_TRUE(Mark());
  const size_t first = recorder_->Events().size();
  // A turn that never comes ends the texts here and fails the test, rather
  // than hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto given_up = [give_up] { return std::chrono::steady_clock::now() > give_up; };
  CRefObj<CInputSimulator> closing = new CInputSimulator(display);
  CRefObj<CInputSimulator> third = new CInputSimulator(display);
  std::atomic<int> looks{0};
  std::atomic<bool> closed{false};
  closing->SetEnd([&] {
    ++looks;
    return closed.load();
  });
  simulator_->SetEnd(given_up);
  third->SetEnd(given_up);
  const auto text = [](const std::u32string& chars) {
    const std::u16string units(chars.begin(), chars.end());
    return TextMessage(units, static_cast<uint32_t>(units.size()));
  };
  const std::u32string waiting = Cjk(30, 0x4E00), after = Cjk(30, 0x5000);
  std::thread waiting_text;
  {
    std::shared_ptr<platform::SpareKeycodes> set = platform::SpareKeycodes::Join(display);
    {
      platform::SpareKeycodes::Turn turn(*set, &set, nullptr);
      waiting_text = std::thread([&] { Send(text(waiting)); });
      std::thread closing_text([&] { Send(text(Cjk(5, 0x6000)), closing.get()); });
      // Its first look comes before it asks for a turn, the next ones while
      // it waits.
      EXPECT_TRUE(test::wait_until([&] { return looks >= 2; }));
      closed = true;
      closing_text.join();
    }
    set->Leave();
  }
  Send(text(after), third.get());
  waiting_text.join();
  EXPECT_TRUE(recorder_->WaitUntil(
      [&](const std::vector<XInputEvent>& events) {
        return test::XRecorder::CharactersOf(
                   std::vector<XInputEvent>(events.begin() + static_cast<std::ptrdiff_t>(first), events.end()))
                   .size() >= waiting.size() + after.size();
      },
      30000));
  const test::TextReading reading = test::XRecorder::ReadsAsEach(
      Unmarked(EventsSince(first)), {Characters(waiting), Characters(after)}, kPromisedPauseMs);
  EXPECT_TRUE(reading.Right()) << reading.Told();
  if (HasFailure()) {
    // A turn may never come: each simulator's close would wait for it.
    for (CInputSimulator* simulator : {simulator_.get(), closing.get(), third.get()}) simulator->AddRef();
    return;
  }
  closing = nullptr;
  third = nullptr;
  simulator_ = nullptr;
  EXPECT_TRUE(MappingComesTo(display, before));
}

// Every spare keycode held down by another connection's key messages (the
// test marks them so in the display's set, within a turn of its own): a text
// waits at the character the layout lacks, typing nothing more and skipping
// nothing, and goes on whole once they are let go.
TEST_F(SimulatorOnX, ATextWaitsWhileAnotherConnectionHoldsEverySpareKeycodeDown) {
  const std::string display = server_->display();
  ASSERT_TRUE(Mark());
  const size_t first = recorder_->Events().size();
  const std::vector<std::string> mapping = test::KeyboardMapping(display);
  std::shared_ptr<platform::SpareKeycodes> set = platform::SpareKeycodes::Join(display);
  const platform::SpareKeycodes::Owner other = &set;
  const auto hold_every_spare = [&](bool down) {
    platform::SpareKeycodes::Turn turn(*set, other, nullptr);
    for (int code = 8; code < 256; ++code) {
      if (!Spare(mapping, code)) continue;
      if (down) {
        set->held[static_cast<uint8_t>(code)] = other;
      } else {
        set->held.erase(static_cast<uint8_t>(code));
      }
    }
  };
  hold_every_spare(true);
  std::atomic<int> looks{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  simulator_->SetEnd([&] {
    ++looks;
    return std::chrono::steady_clock::now() > give_up;
  });
  test::LogCapture log;
  const std::u32string text = U"a\u4e00b";
  std::thread typing([&] { Send(TextMessage(std::u16string(text.begin(), text.end()), 3)); });
  // Waiting, it looks at its end again and again, with only "a" typed.
  EXPECT_TRUE(test::wait_until([&] { return looks >= 10; }, 10000));
  EXPECT_EQ(test::XRecorder::TypedOf(EventsSince(first)), "a");
  hold_every_spare(false);
  typing.join();
  ASSERT_TRUE(Mark());
  EXPECT_EQ(test::XRecorder::TypedOf(EventsSince(first)), Utf8(text));
  EXPECT_FALSE(log.AnyHolds("not typed"));
  set->Leave();
}

// A keyboard with no spare keycode (xmodmap maps every one): a character the
// layout lacks is skipped, said once in the log, and the rest of the text is
// typed at once; nothing waits for a keycode that will not come.
TEST_F(SimulatorOnX, ACharacterWithNoSpareKeycodeAtAllIsSkippedAndSaid) {
  if (!test::have_program("xmodmap")) GTEST_SKIP() << "xmodmap not installed";
  const std::string display = server_->display();
  ASSERT_TRUE(Mark());
  std::vector<std::string> command = {"xmodmap", "-display", display};
  for (int code = 8; code < 256; ++code) {
    if (!Spare(test::KeyboardMapping(display), code)) continue;
    command.insert(command.end(), {"-e", "keycode " + std::to_string(code) + " = F35"});
  }
  ASSERT_GT(command.size(), 3u) << "no spare keycode to map";
  ASSERT_EQ(test::run_program(command), "");
  const size_t first = recorder_->Events().size();
  // A wait that never ends ends the text here and fails the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  simulator_->SetEnd([give_up] { return std::chrono::steady_clock::now() > give_up; });
  test::LogCapture log;
  ASSERT_TRUE(TypeThrough(U"a\u4e00\u4e01b"));
  EXPECT_EQ(test::XRecorder::TypedOf(EventsSince(first)), "ab");
  EXPECT_EQ(log.Count("[controlsvr] 2 characters of a text not typed: no spare keycode is free of this "
                      "connection's held keys"),
            1);
  EXPECT_LT(std::chrono::steady_clock::now(), give_up);
}

// A busy X server carries out what a client sent over a while back to back
// (here the display proxy holds the injector's requests 300 ms at a time and
// passes them on in one burst). A spare keycode's pause must run from when
// the server carried out its last key event, not from when the injector sent
// it: else a piece's key events and the next piece's mapping change reach the
// server together, and an application reading each event a little while
// after it came (30 ms, well inside the pause) reads the piece's keys with
// the next piece's mapping. (A reader at once may win the race against the
// change in the server's own scheduling; 30 ms behind, it never does.)
TEST(SimulatorOnBusyX, ATextInPiecesReadsAsSentWhenTheServerCarriesOutRequestsInBursts) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x;
              ASSERT_TRUE(x.ok());
              constexpr int kProxyDisplay = 71;  // the namespace's own
              constexpr int kReaderLagMs = 30;
              test::XDisplayProxy proxy(kProxyDisplay, x.display(), {"--hold-ms", "300"});
              ASSERT_TRUE(proxy.ok());
              test::XRecorder recorder(x.display(), kReaderLagMs);
              ASSERT_TRUE(recorder.WaitReady());
              CRefObj<CInputSimulator> simulator = new CInputSimulator(proxy.display());
              simulator->SetDisplay(0, 0, 1920, 1080);
              auto send = [&](const std::string& message) {
                CRefObj<IBuffer> buffer = cpy2buf(message.data(), static_cast<unsigned long>(message.size()));
                ASSERT_TRUE(simulator->Render(buffer));
              };
              // F12 pressed and released, read by the recorder: every key sent
              // before it was read too.
              auto mark = [&] {
                const size_t marks = Marks(recorder.Events());
                send(KeyMessage(0x7B, 0));
                send(KeyMessage(0x7B, kKeyFlagReleased));
                return recorder.WaitUntil([&](const std::vector<XInputEvent>& events) { return Marks(events) > marks; },
                                          30000);
              };
              ASSERT_TRUE(mark());
              const size_t first = recorder.Events().size();
              // Three pieces on Xvfb's 19 spare keycodes.
              const std::u32string text = Cjk(40, 0x4E00);
              const std::u16string units(text.begin(), text.end());
              send(TextMessage(units, static_cast<uint32_t>(units.size())));
              ASSERT_TRUE(mark());
              const std::vector<XInputEvent> all = recorder.Events();
              const std::vector<XInputEvent> events(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
              const test::TextReading reading =
                  test::XRecorder::ReadsAs(Unmarked(events), Characters(text), kPromisedPauseMs);
              EXPECT_TRUE(reading.Right()) << reading.Told();
            }));
}

}  // namespace
}  // namespace quorv
