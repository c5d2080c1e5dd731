// The input simulator against a real X server (Xvfb) and a real client that
// records what it receives; the pointer is read back with XQueryPointer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "input_message.h"
#include "service/desktop/input_simulator.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/x_recorder.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::KeyMessage;
using test::MouseMessage;
using test::TextMessage;
using test::XInputEvent;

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

  void Send(const std::string& message) {
    CRefObj<IBuffer> buffer = cpy2buf(message.data(), static_cast<unsigned long>(message.size()));
    ASSERT_TRUE(simulator_->Render(buffer));
  }

  bool WaitForPointer(int x, int y) {
    for (int i = 0; i < 500; ++i) {
      int px = -1, py = -1;
      if (test::QueryPointer(server_->display(), px, py) && px == x && py == y) return true;
      usleep(10000);
    }
    return false;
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

}  // namespace
}  // namespace quorv
