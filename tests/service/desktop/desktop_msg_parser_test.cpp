// The desktop plugin's answers to a peer, without a screen agent: what the
// service answers itself, byte for byte.
#include "service/desktop/desktop_msg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "desktop_messages.h"
#include "support/fake_plugin_stream.h"
#include "support/log_capture.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"

namespace quorv {
namespace {

using test::Control;
using test::Nested;
using test::U32;

// Runs the messages through a parser whose agent is not reachable; answers
// what it wrote.
std::string Answers(const std::vector<std::string> &messages) {
  // The socket path inside the temporary directory is never bound, so every attempt to reach the
  // agent fails.
  test::TempDir dir;
  CRefObj<test::FakePluginStream> stream(new test::FakePluginStream());
  for (const std::string &m : messages)
    stream->Feed(m);
  // The parser works on the stream's fed messages; MsgLoop returns once they are used up, and what
  // it wrote is the whole answer.
  CRefObj<CDesktopMsgParser> parser(new CDesktopMsgParser(
      stream, dir.file("no-agent.sock"), kNoAgentUid, 500));
  parser->MsgLoop();
  return stream->Written();
}

TEST(DesktopMsgParser, AnswersTheServiceGivesItself) {
  // The expected body of the users answer: 76 bytes, zero but for the bytes set here.
  std::string user(76, '\0');
  user[0] = 1;
  user[2] = 68;
  user[12] = 'M';
  user[16] = 'a';
  user[20] = 'c';
  // Built once because the same bytes are both the input and the start of the expected output.
  const std::string control3 = Control(3, 1);
  struct Case {
    const char *name;
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {"switch host",
       {Nested(0xF2, 0x05)},
       Nested(0xF2, 0x07, U32(1) + U32(0))},
      {"users", {Nested(0xF2, 0x03)}, Nested(0xF2, 0x04, user)},
      {"black-screen state and support, configuration",
       {Nested(0xF2, 0x0D), Nested(0xF2, 0x0E), Nested(0xF2, 0x0F)},
       Nested(0x01, 0x32, U32(0)) + Nested(0x01, 0x33, U32(0)) +
           Nested(0x01, 0x35, U32(3))},
      {"display settings",
       {Nested(0x06, 0x05)},
       Nested(0x06, 0x06, std::string(8, '\0'))},
      {"screens and a switch with the agent unreachable",
       {Nested(0xF2, 0x14), Nested(0xF2, 0x12, std::string("\x01\0\0\0", 4))},
       Nested(0xF2, 0x15, std::string(4, '\0')) +
           Nested(0xF2, 0x13, std::string(4, '\0'))},
      {"control of module 3 is echoed and acknowledged",
       {control3},
       control3 + Nested(0xF2, 0x09)},
      {"a 15-byte control message is taken without an answer",
       {Control(1, 1).substr(0, 15)},
       ""},
      {"requests answered with nothing",
       {Nested(0xF2, 0x0B), Nested(0xF2, 0x0C, U32(1)),
        Nested(0xF2, 0x1C, U32(0)), Nested(0x01, 0x1C, U32(0)),
        Nested(0xF2, 0x16), Control(1, 2), Control(9, 5)},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> in = c.in;
    // Control(1, 1) is 16 bytes (8 head, 8 body); cut to 15 it would be an incomplete message
    // unless its head says 7.
    if (std::string(c.name).find("15-byte") != std::string::npos) {
      // Head length 7: the message is whole at 15 bytes.
      in[0][0] = 7;
    }
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(test::to_hex(Answers(in)), test::to_hex(c.out));
  }
}

TEST(DesktopMsgParser, DeferredStartAnswersTheConfigurationItem) {
  // A capture start whose chain holds a configuration query and a
  // compression item: 0x01/0x35 with bit 0, and no capture until resumed.
  const std::string chain =
      Nested(0xF2, 0x0F) + Nested(0x01, 0x17, std::string("\x05\x06\0\0", 4));
  // The capture start's tail is the chain's length as a 32-bit field, followed by the chain
  // itself.
  const std::string start =
      Control(1, 1, U32(static_cast<uint32_t>(chain.size())) + chain);
  // The start is echoed first, and the configuration item answers with bit 0 set; no screen format
  // or frame follows.
  EXPECT_EQ(test::to_hex(Answers({start})),
            test::to_hex(start + Nested(0x01, 0x35, U32(1))));
}

TEST(DesktopMsgParser, LogsInvalidMessages) {
  test::LogCapture log;
  // Whole at 15 bytes once its head length is 7, but too short for a control message's module and
  // code.
  std::string short_control = Control(1, 1).substr(0, 15);
  short_control[0] = 7;
  // A switch body of 3 bytes, where the valid switch uses a 4-byte screen index.
  std::string short_switch = Nested(0xF2, 0x12, "abc");
  // Each malformed request is logged once as an error, and none of them stops the loop before the
  // next.
  Answers({short_control, short_switch, Nested(0xF2, 0x0C, "ab"),
           Nested(0xF2, 0x1C, "ab")});
  EXPECT_EQ(log.Count("[desktop] Receive invalid CONTROL_MESSAGE message",
                      LOG_LEVEL_ERROR),
            1);
  EXPECT_EQ(
      log.Count(
          "[desktop] Receive invalid SWITCH_SCREEN_REQUEST_MESSAGE message",
          LOG_LEVEL_ERROR),
      1);
  EXPECT_EQ(log.Count("[desktop] Receive invalid REQUEST_DPMS_MESSAGE message",
                      LOG_LEVEL_ERROR),
            1);
  EXPECT_EQ(log.Count("[desktop] Receive invalid ID_CONTROL_MODE message",
                      LOG_LEVEL_ERROR),
            1);
}

} // namespace
} // namespace quorv
