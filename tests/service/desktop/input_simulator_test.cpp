/*
 * Checks how CInputSimulator turns a controlling peer's input messages into injector calls. A
 * RecordingInjector takes the platform injector's place and writes each call as one text line.
 * Fixture hands it to a simulator on a 1440 by 900 display, feeds messages through Render and
 * keeps the lines, so each test compares what was posted, the value Render returned, or the log
 * lines it wrote. The last test reads KeySymForVirtualKey directly.
 */
#include "service/desktop/input_simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "input_message.h"
#include "service/desktop/key_table.h"
#include "support/log_capture.h"

namespace quorv {
namespace {

using test::InputMessage;
using test::KeyMessage;
using test::MouseMessage;
using test::TextMessage;

// Records every call as one line.
class RecordingInjector : public platform::InputInjector {
 public:
  // The log is not owned: the Fixture's vector outlives the simulator that owns this injector.
  explicit RecordingInjector(std::vector<std::string>* log) : m_log(log) {}
  void MovePointer(int x, int y) override { Add("move " + std::to_string(x) + " " + std::to_string(y)); }
  void Button(int button, bool down) override { Add("button " + std::to_string(button) + (down ? " down" : " up")); }
  void Wheel(int clicks) override { Add("wheel " + std::to_string(clicks)); }
  // Keysyms are written as lowercase hex with no padding, so the expectations read "0x61" or
  // "0xffe5".
  void Key(uint32_t keysym, bool down) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", keysym);
    Add(std::string("key ") + hex + (down ? " down" : " up"));
  }
  // Code points are written in decimal after "U+", so 'h' is "U+104", not its hex form.
  void TypeText(const std::u32string& text) override {
    std::string s = "type";
    for (char32_t c : text) s += " U+" + std::to_string(static_cast<uint32_t>(c));
    Add(s);
  }

 private:
  void Add(const std::string& line) { m_log->push_back(line); }
  std::vector<std::string>* m_log;
};

// Members are declared in this order so the log exists before the simulator and injector that
// write into it.
struct Fixture {
  std::vector<std::string> log;
  CRefObj<CInputSimulator> simulator;

  // The 1440 by 900 display sets the scale for every case below, where peer coordinates run from 0
  // to 32767.
  Fixture() : simulator(new CInputSimulator(std::make_unique<RecordingInjector>(&log))) {
    simulator->SetDisplay(0, 0, 1440, 900);
  }
  // The message is copied into a fresh buffer, and Render's return value tells whether the
  // simulator accepted it.
  bool Send(const std::string& message) {
    CRefObj<IBuffer> buffer = cpy2buf(message.data(), static_cast<unsigned long>(message.size()));
    return simulator->Render(buffer);
  }
};

TEST(InputSimulator, MessagesPostTheirEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> posted;
  } cases[] = {
      {"x = 32767 scales to the width, posted on the last column", {MouseMessage(1, 32767, 0)}, {"move 1439 0"}},
      {"a move after a left press drags with the button held",
       {MouseMessage(2, 0, 0), MouseMessage(1, 16384, 16384)},
       {"move 0 0", "button 1 down", "move 720 450"}},
      {"a move after a left release only moves",
       {MouseMessage(3, 0, 0), MouseMessage(1, 100, 100)},
       {"move 0 0", "button 1 up", "move 4 2"}},
      {"a right press then a move holds only the right button",
       {MouseMessage(5, 0, 0), MouseMessage(1, 100, 100)},
       {"move 0 0", "button 3 down", "move 4 2"}},
      {"a double click is one press, and a move after it one motion",
       {MouseMessage(4, 0, 0), MouseMessage(1, 100, 100)},
       {"move 0 0", "button 1 down", "move 4 2"}},
      {"right and middle map to X buttons 3 and 2",
       {MouseMessage(6, 0, 0), MouseMessage(7, 0, 0), MouseMessage(8, 0, 0), MouseMessage(9, 0, 0),
        MouseMessage(10, 0, 0)},
       {"move 0 0", "button 3 up", "move 0 0", "button 3 down", "move 0 0", "button 2 down", "move 0 0", "button 2 up",
        "move 0 0", "button 2 down"}},
      {"wheel turns leave the pointer alone",
       {MouseMessage(11, 500, 500, 3), MouseMessage(12, 0, 0, -2), MouseMessage(13, 0, 0, 0)},
       {"wheel 3", "wheel -2"}},
      {"kinds 0 and above 13 post nothing", {MouseMessage(0, 1, 1), MouseMessage(14, 1, 1)}, {}},
      {"0x41 pressed and released", {KeyMessage(0x41, 0), KeyMessage(0x41, 1)}, {"key 0x61 down", "key 0x61 up"}},
      {"0x2E pressed posts nothing, released posts Delete up",
       {KeyMessage(0x2E, 0), KeyMessage(0x2E, 1)},
       {"key 0xffff up"}},
      {"a lock toggle presses and releases the key", {KeyMessage(0x14, 0x600)}, {"key 0xffe5 down", "key 0xffe5 up"}},
      {"codes without an entry and code 0 post nothing", {KeyMessage(0x07, 0), KeyMessage(0, 0)}, {}},
      {"n = 3 with a zero unit types up to it", {TextMessage(std::u16string(u"hi\0x", 4), 3)}, {"type U+104 U+105"}},
      {"surrogate pairs join, lone surrogates drop",
       {TextMessage(u"a\xD83D\xDE00"
                    u"b\xDC00"
                    u"c\xD83D",
                    7)},
       {"type U+97 U+128512 U+98 U+99"}},
      {"n = 0 types nothing", {TextMessage(u"hi", 0)}, {}},
      {"type 0x19 is accepted and does nothing", {InputMessage(0x19, "abcd")}, {}},
      {"short bodies post nothing",
       {InputMessage(0x03, "1234567"), InputMessage(0x04, "123"), InputMessage(0x1F, "123"), TextMessage(u"hi", 3)},
       {}},
  };
  // Each case gets its own Fixture, so a button held in one case cannot change the next. Every
  // message must be accepted even when it posts nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::string& m : c.messages) EXPECT_TRUE(f.Send(m));
    EXPECT_EQ(f.log, c.posted);
  }
}

// After SetDisplay(800, 0, 640, 480), x = 32767 lands on 800 + 639 = 1439 and y on 479. Negative
// coordinates are posted as the display's origin, 800 0.
TEST(InputSimulator, PointerStaysOnTheSelectedDisplay) {
  Fixture f;
  f.simulator->SetDisplay(800, 0, 640, 480);
  f.Send(MouseMessage(1, 32767, 32767));
  f.Send(MouseMessage(1, 0, 0));
  f.Send(MouseMessage(1, -32768, -1));
  EXPECT_EQ(f.simulator->LastX(), 800 - 640);  // the arithmetic as peers expect it
  EXPECT_EQ(f.log, (std::vector<std::string>{"move 1439 479", "move 800 0", "move 800 0"}));
}

// Render returns false for a body shorter than its head's length, an unhandled type (0x05) and a
// message shorter than the 8-byte head. None of these post anything.
TEST(InputSimulator, RefusesMessagesItDoesNotHandle) {
  Fixture f;
  EXPECT_FALSE(f.Send(std::string("\x10\0\0\0\x03\0\0\0", 8) + "short"));  // head says more than there is
  EXPECT_FALSE(f.Send(InputMessage(0x05, "abcd")));
  EXPECT_FALSE(f.Send("abc"));
  EXPECT_TRUE(f.log.empty());
}

// Each short body gives exactly one warning. The lock toggle 0x600 logs "on" and 0x400 logs "off",
// so the flags carry the toggle's state.
TEST(InputSimulator, LogsShortBodiesAndToggles) {
  test::LogCapture capture;
  Fixture f;
  f.Send(InputMessage(0x03, "1234567"));
  f.Send(InputMessage(0x04, "123"));
  f.Send(InputMessage(0x1F, "123"));
  f.Send(TextMessage(u"hi", 3));
  f.Send(KeyMessage(0x14, 0x600));
  f.Send(KeyMessage(0x14, 0x400));
  EXPECT_EQ(capture.Count("receive invalid MOUSE_CTRL_EVENT", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(capture.Count("[controlsvr] receive invalid KEY_EVENT_MESSAGE", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(capture.Count("[controlsvr] receive invalid KEY_STRING_MESSAGE 1.", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(capture.Count("[controlsvr] receive invalid KEY_STRING_MESSAGE 2.", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(capture.Count("synchronize key toggled 0x14 on", LOG_LEVEL_DEBUG), 1);
  EXPECT_EQ(capture.Count("synchronize key toggled 0x14 off", LOG_LEVEL_DEBUG), 1);
}

// Gaps in the table give 0, the value a key message turns into no event, for example 0x84 just
// past F20 and 0xFF at the end.
TEST(KeyTable, EntriesAndGaps) {
  EXPECT_EQ(KeySymForVirtualKey(0x08), 0xFF08u);
  EXPECT_EQ(KeySymForVirtualKey(0x28), 0xFF54u);  // Down
  EXPECT_EQ(KeySymForVirtualKey(0x39), static_cast<uint32_t>('9'));
  EXPECT_EQ(KeySymForVirtualKey(0x5A), static_cast<uint32_t>('z'));
  EXPECT_EQ(KeySymForVirtualKey(0x6C), 0xFFACu);      // KP_Separator
  EXPECT_EQ(KeySymForVirtualKey(0x83), 0xFFD1u);      // F20
  EXPECT_EQ(KeySymForVirtualKey(0xAD), 0x1008FF12u);  // XF86AudioMute
  EXPECT_EQ(KeySymForVirtualKey(0x84), 0u);
  EXPECT_EQ(KeySymForVirtualKey(0xFF), 0u);
}

}  // namespace
}  // namespace quorv
