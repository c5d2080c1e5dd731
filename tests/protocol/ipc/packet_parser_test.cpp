// Framing of the local packet IPC over a socket pair: exact bytes on the
// wire, whole-packet receive, and how bad or oversized input ends a connection.
#include "protocol/ipc/packet_parser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Keeps what its last process_data call was handed and counts the calls, so each test can tell
// whether read_process reached the handler and with which command and bytes.
class RecordingParser : public IPacketParser {
 public:
  bool process_data(CZKSocket&, session_ipc_header& header, char* payload) override {
    ++calls;
    command = ipc_command(header);
    null_payload = payload == nullptr;
    bytes = payload ? std::string(payload, header.length) : std::string();
    return false;  // read_process must not care
  }
  int calls = 0;
  std::string command;
  bool null_payload = false;
  std::string bytes;
};

// The writer and reader are the two ends of one Unix stream socket pair: whatever is sent on the
// writer arrives on the reader with no framing added, so the tests can inspect or forge the exact
// wire bytes.
class PacketParserTest : public ::testing::Test {
 protected:
  void SetUp() override { connect_pair(writer, reader); }

  static void connect_pair(CZKSocket& a, CZKSocket& b) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a.Attach(fds[0]);
    b.Attach(fds[1]);
  }

  // Everything the writer sent so far, without blocking.
  std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(reader.GetHandle(), buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  void write_raw(const std::string& bytes) { write_raw(writer, bytes); }
  static void write_raw(CZKSocket& to, const std::string& bytes) {
    ASSERT_EQ(::send(to.GetHandle(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Builds a 536-byte header by hand, independent of session_ipc_header: magic at byte 0, byte 1
  // (the direction) left zero, the command name from byte 2, the payload length at byte 132 in
  // host byte order, the rest zero.
  static std::string header_bytes(uint8_t magic, const char* command, uint32_t length) {
    std::string h(536, '\0');
    h[0] = static_cast<char>(magic);
    std::memcpy(&h[2], command, std::strlen(command));
    std::memcpy(&h[132], &length, 4);
    return h;
  }

  CZKSocket writer, reader;
  RecordingParser parser;
};

TEST_F(PacketParserTest, ZeroLengthPacketIsExactlyTheHeader) {
  session_ipc_header header;
  ASSERT_TRUE(ipc_fill_header(header, 1, "LOGOUT", 0));
  ASSERT_TRUE(parser.send_packet(writer, header, nullptr));
  std::string wire = drain();
  std::string expected = header_bytes(0xFD, "LOGOUT", 0);
  // The direction 1 given to ipc_fill_header lands in byte 1.
  expected[1] = 1;
  EXPECT_EQ(wire, expected);

  write_raw(wire);
  EXPECT_TRUE(parser.read_process(reader));
  EXPECT_EQ(parser.calls, 1);
  EXPECT_EQ(parser.command, "LOGOUT");
  // A zero-length packet hands the handler a null payload rather than an empty buffer.
  EXPECT_TRUE(parser.null_payload);
}

TEST_F(PacketParserTest, PayloadTravelsBehindItsHeader) {
  std::vector<char> payload(5000);
  // Multiplying by 7 walks through the byte values with wraparound, so a dropped or shifted byte
  // changes the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  session_ipc_header header;
  ASSERT_TRUE(ipc_fill_header(header, 0, "GET_FRAME", static_cast<uint32_t>(payload.size())));
  ASSERT_TRUE(parser.send_packet(writer, header, payload.data()));
  std::string wire = drain();
  ASSERT_EQ(wire.size(), 536u + payload.size());
  EXPECT_EQ(wire.substr(0, 536), header_bytes(0xFD, "GET_FRAME", 5000));

  write_raw(wire);
  EXPECT_TRUE(parser.read_process(reader));
  EXPECT_EQ(parser.bytes, std::string(payload.data(), payload.size()));
  EXPECT_FALSE(parser.null_payload);
}

// What ends a packet early, and whether the connection survives it.
TEST_F(PacketParserTest, BadInputEndsThePacket) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t limit;
    bool socket_stays_open;
  };
  // Wrong magic, a header cut to 300 of its 536 bytes, and a length of 1025 over a bound of 1024
  // all close the socket; a payload promising 325 bytes of which only 100 arrive fails the read
  // but leaves the socket open.
  const Case cases[] = {
      {"wrong magic", header_bytes(0xFC, "GET_STATUS", 0), kIpcNoPayloadLimit, false},
      {"short header", header_bytes(0xFD, "GET_STATUS", 0).substr(0, 300), kIpcNoPayloadLimit, false},
      {"payload cut short", header_bytes(0xFD, "SET_SETTING", 325) + std::string(100, 'x'), kIpcNoPayloadLimit, true},
      {"over the bound", header_bytes(0xFD, "INPUT", 1025) + std::string(1025, 'x'), 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZKSocket out, in;
    connect_pair(out, in);
    RecordingParser p;
    p.set_max_payload(c.limit);
    write_raw(out, c.bytes);
    ::shutdown(out.GetHandle(), SHUT_WR);
    EXPECT_FALSE(p.read_process(in));
    EXPECT_EQ(p.calls, 0);
    // A handle of -1 means read_process closed the socket itself.
    EXPECT_EQ(in.GetHandle() != -1, c.socket_stays_open);
  }
}

TEST_F(PacketParserTest, PayloadAtTheBoundIsAccepted) {
  parser.set_max_payload(1024);
  write_raw(header_bytes(0xFD, "INPUT", 1024) + std::string(1024, 'y'));
  EXPECT_TRUE(parser.read_process(reader));
  EXPECT_EQ(parser.bytes, std::string(1024, 'y'));
}

// A handler that closes its socket ends its connection: the next read
// answers false at once instead of waiting on no descriptor for good.
TEST_F(PacketParserTest, AHandlerThatClosedItsSocketEndsTheReads) {
  class ClosingParser : public RecordingParser {
   public:
    bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) override {
      socket.Close();
      return RecordingParser::process_data(socket, header, payload);
    }
  };
  // The thread holds shared copies of the parser, socket and promise, so they stay alive if the
  // test gives up after its 10-second wait and the thread runs on.
  auto closing = std::make_shared<ClosingParser>();
  closing->set_packet_timeout_ms(60000);  // a bound once a packet began, none for one to begin
  auto in = std::make_shared<CZKSocket>();
  CZKSocket out;
  connect_pair(out, *in);
  // Two whole packets are queued: the first reaches the handler, which closes the socket; the
  // second read must then fail rather than wait.
  write_raw(out, header_bytes(0xFD, "GET_STATUS", 0) + header_bytes(0xFD, "GET_STATUS", 0));
  auto answers = std::make_shared<std::promise<std::pair<bool, bool>>>();
  std::future<std::pair<bool, bool>> answered = answers->get_future();
  // On a thread of its own, left behind should the second read never end.
  std::thread([closing, in, answers] {
    const bool first = closing->read_process(*in);
    answers->set_value({first, closing->read_process(*in)});
  }).detach();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the second read waits for good";
  const std::pair<bool, bool> reads = answered.get();
  EXPECT_TRUE(reads.first);
  EXPECT_FALSE(reads.second);
  // Only the first packet reached a handler; the second was never read.
  EXPECT_EQ(closing->calls, 1);
}

TEST_F(PacketParserTest, SendingToAGonePeerFailsWithoutSignal) {
  // With the peer gone every send fails; the process surviving shows no SIGPIPE was raised.
  reader.Close();
  session_ipc_header header;
  ipc_fill_header(header, 0, "GET_STATUS", 0);
  EXPECT_FALSE(parser.send_packet(writer, header, nullptr));
  std::vector<char> payload(100);
  ipc_fill_header(header, 0, "INPUT", 100);
  EXPECT_FALSE(parser.send_packet(writer, header, payload.data()));
  // The two-step SendPacket reports the same failure as -1 where send_packet answers false.
  EXPECT_EQ(parser.SendPacket(writer, header, nullptr), -1);
}

TEST_F(PacketParserTest, TwoStepOperations) {
  session_ipc_header header;
  ipc_fill_header(header, 0, "COMPARE_VERSION", 4);
  // Four bytes, 0x2a then three zeros, matching the length of 4 in the header.
  session_ipc_data data{{'\x2a', 0, 0, 0}};
  ASSERT_EQ(parser.SendPacket(writer, header, &data), 0);

  session_ipc_header got;
  ASSERT_EQ(parser.ReadHeader(reader, got), 0);
  EXPECT_EQ(ipc_command(got), "COMPARE_VERSION");
  session_ipc_data in;
  ASSERT_EQ(parser.ReadData(reader, got, &in), 0);
  EXPECT_EQ(in.bytes, data.bytes);

  // No magic check; the bound still holds and closes the socket.
  write_raw(header_bytes(0x00, "COMPARE_VERSION", 64));
  // ReadHeader takes magic 0x00 as it is; the 64-byte length only fails in ReadData once the bound
  // of 4 applies.
  ASSERT_EQ(parser.ReadHeader(reader, got), 0);
  parser.set_max_payload(4);
  EXPECT_EQ(parser.ReadData(reader, got, &in), -1);
  EXPECT_EQ(reader.GetHandle(), -1);
}

TEST(IpcRecordsTest, TextFieldsStayInsideTheirSize) {
  char field[8];
  std::memset(field, 'z', sizeof field);
  // An 8-byte field holds at most 7 characters plus the terminator.
  EXPECT_FALSE(ipc_set_field_text(field, "12345678"));  // no room for the NUL
  EXPECT_EQ(field[0], 'z');                             // refused, not cut
  EXPECT_TRUE(ipc_set_field_text(field, "1234567"));
  EXPECT_EQ(ipc_field_text(field), "1234567");
  EXPECT_TRUE(ipc_set_field_text(field, "ab"));
  // Shorter text zero-fills the rest of the field, so no bytes of an earlier value remain.
  EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0\0\0", 8));
  // A null text clears the field to empty.
  EXPECT_TRUE(ipc_set_field_text(field, nullptr));
  EXPECT_EQ(ipc_field_text(field), "");

  std::memset(field, 'q', sizeof field);  // no terminator at all
  // With no terminator the read stops at the field's 8 bytes.
  EXPECT_EQ(ipc_field_text(field), "qqqqqqqq");

  session_ipc_header header;
  // The name occupies bytes 2 to 131 of the header, 130 bytes: 129 characters plus the terminator
  // fit, 130 do not.
  EXPECT_FALSE(ipc_fill_header(header, 0, std::string(130, 'N').c_str(), 0));
  EXPECT_TRUE(ipc_fill_header(header, 0, std::string(129, 'N').c_str(), 0));
}

}  // namespace
