// Local packet IPC throughput: 1 MiB request and 1 MiB reply over a
// Unix-domain socket through CIpcServer / CIpcClient, against a plain
// read/write echo of the same bytes on a socket pair in the same run; and the
// GET_STATUS round-trip time of CServiceIpcClient.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "protocol/ipc/ipc_server.h"
#include "protocol/ipc/service_ipc_client.h"
#include "protocol/wire_constants.h"

namespace {

using Clock = std::chrono::steady_clock;
// One round trip sends this many bytes (1u << 20 = 1048576) and gets the same number back, so each
// round moves 2 MiB in all.
constexpr uint32_t kPayload = 1u << 20;
// Each rate loop below runs for this long, either 1500 ms or 200 ms as FullOrShort picks.
const auto kRunTime = std::chrono::milliseconds(FullOrShort(1500, 200));

// Answers GET_STATUS like the service and echoes anything else.
class EchoParser : public IPacketParser {
 public:
  // The incoming header is reused for the reply with its direction flipped. GET_STATUS gets a
  // status record and a length set to that record's size; any other command gets its payload back
  // under the unchanged length.
  bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) override {
    header.direction = quorv::kIpcDirectionReply;
    if (ipc_command(header) == quorv::kIpcGetStatus) {
      IPC_STATUS_RECORD status{1, 0, 0};
      header.length = sizeof status;
      return send_packet(socket, header, reinterpret_cast<char*>(&status));
    }
    return send_packet(socket, header, payload);
  }
};

class EchoServer : public CIpcServer {
 public:
  // Measure calls this before joining the thread that runs loop(), so shutting the socket down
  // both ways has to be what lets that thread finish.
  void interrupt() { ::shutdown(m_socket.GetHandle(), SHUT_RDWR); }

 protected:
  // Every accepted connection gets an EchoParser of its own.
  std::unique_ptr<IPacketParser> on_connected() override { return std::make_unique<EchoParser>(); }
};

class FrameClient : public CIpcClient {
 public:
  using CIpcClient::CIpcClient;
  // Sends one GET_FRAME request carrying the whole payload and reads one reply packet. Success
  // needs the reply length to equal the payload size, here 1048576.
  bool round_trip(std::vector<char>& payload) {
    session_ipc_header header;
    ipc_fill_header(header, quorv::kIpcDirectionRequest, quorv::kIpcGetFrame, static_cast<uint32_t>(payload.size()));
    // Reset on each round so that a length left over from the round before cannot pass the size
    // check.
    m_got = 0;
    return send_packet(header, payload.data()) && read_process(m_socket) && m_got == payload.size();
  }

 protected:
  // Only the reply's length is recorded; its bytes are not examined.
  bool process_data(CZKSocket&, session_ipc_header& header, char*) override {
    m_got = header.length;
    return true;
  }

 private:
  uint32_t m_got = 0;
};

// Loops over partial reads, because a stream socket may return fewer bytes than asked. Both
// end-of-file (0) and an error (-1) give false.
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Loops over partial writes the same way read_all does; a return of 0 or -1 gives false.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Round trips per second of a plain echo of header + payload on a socket pair.
double plain_rate() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The plain echo moves exactly the bytes of one IPC packet: header plus payload.
  const size_t packet = quorv::kIpcHeaderSize + kPayload;
  // Like EchoParser, this thread reads a whole packet and then writes it back. It stops once a
  // read fails, which happens after fds[0] is closed.
  std::thread echo([fd = fds[1], packet] {
    std::vector<char> buf(packet);
    while (read_all(fd, buf.data(), packet) && write_all(fd, buf.data(), packet)) {
    }
  });
  std::vector<char> out(packet, 'x'), in(packet);
  int rounds = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRunTime) {
    if (!write_all(fds[0], out.data(), packet) || !read_all(fds[0], in.data(), packet)) break;
    ++rounds;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fds[0]);
  // fds[0] has to be closed before this join. Otherwise the echo thread stays blocked in read and
  // the join never returns.
  echo.join();
  ::close(fds[1]);
  return rounds / seconds;
}

// Returns 0 if the connect fails or any round fails, and that makes Measure's ratio 0.
double ipc_rate(const std::string& path, const std::string& dir) {
  FrameClient client(dir.c_str());
  if (!client.connect(path.c_str())) return 0;
  std::vector<char> payload(kPayload, 'x');
  int rounds = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRunTime) {
    if (!client.round_trip(payload)) return 0;
    ++rounds;
  }
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives the average microseconds per GetServiceStatus call over 500 ms, or -1 if the connect or
// any call fails.
double status_round_trip_us(const std::string& path, const std::string& dir) {
  CServiceIpcClient client(dir.c_str());
  if (!client.connect(path.c_str())) return -1;
  int error, state, rounds = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(500)) {
    if (!client.GetServiceStatus(error, state)) return -1;
    ++rounds;
  }
  // For example, 10000 calls in 500000 us come to 50 us each.
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

void Measure() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the XXXXXX in place, which is why the writable dir.data() is passed.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipc_bench_XXXXXX";
  if (!::mkdtemp(dir.data())) throw CouldNotMeasure("no temporary folder");
  std::string path = dir + "/agent.sock";

  EchoServer server;
  if (!server.create(path.c_str(), quorv::kIpcAgentMaxPayload)) throw CouldNotMeasure("the IPC server did not start");
  // The server loops on its own thread while this thread acts as the client.
  std::thread loop([&] { server.loop(); });

  // The three measurements run one after another, so they do not compete for the CPU.
  double plain = plain_rate();
  double ipc = ipc_rate(path, dir);
  double status_us = status_round_trip_us(path, dir);

  // The server is stopped and joined before its socket file and folder are removed.
  server.interrupt();
  loop.join();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  std::printf("plain socket pair: %.1f round trips/s of 1 MiB each way\n", plain);
  std::printf("CIpcServer/CIpcClient: %.1f round trips/s of 1 MiB each way\n", ipc);
  std::printf("GET_STATUS round trip: %.1f us\n", status_us);
  // This check comes after printing, so the figures still appear when it throws.
  if (status_us <= 0) throw CouldNotMeasure("GET_STATUS was not answered");
  // A value of 1.0 means the IPC path matches the plain echo. The value is 0 when the plain echo
  // failed.
  PrintRatio("ipc_1mib_roundtrip", plain > 0 ? ipc / plain : 0.0);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
