// Frames read from a tap card and forwarded per CPU-second: our card driver
// (reader thread handing each frame to OnNewFrame, which sends it on as a
// UDP datagram) against socat reading an identical card and forwarding each
// frame as a UDP datagram, same run, same flood of 1100-byte datagrams to a
// static neighbour on the card. Both sides send to the same kind of sink, a
// UDP socket on loopback read by a process of its own, so that each side is
// charged the same kernel work for forwarding and neither the reading of
// its sink; the sink counts the frames for both. Runs in a network
// namespace of its own (needs root). Prints both figures and, last,
// "RATIO tap_read_vs_socat <ours / socat>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "support/process_cpu.h"
#include "vpn/card/ethernet_driver.h"

namespace {

const int kDatagrams = FullOrShort(300000, 20000);
constexpr size_t kPayload = 1100;
constexpr const char* kNeighbour = "172.0.0.8";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Floods the neighbour from a child process, so that the sending costs no
// CPU time of the reader measured.
void flood() {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(9);
    dst.sin_addr.s_addr = inet_addr(kNeighbour);
    std::vector<char> payload(kPayload, 'f');
    for (int i = 0; i < kDatagrams; ++i) {
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      if (i % 64 == 0) sched_yield();  // lets the reader keep up on a busy machine
    }
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader drains the card
}

// The frames' sink: a UDP socket on 127.0.0.1 read by a child process, which
// counts the datagrams of a whole frame until Count is called.
class Sink {
 public:
  Sink() {
    int control[2], result[2];
    if (pipe(control) != 0 || pipe(result) != 0) throw CouldNotMeasure("no pipe for the sink");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    m_at.sin_family = AF_INET;
    m_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof m_at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&m_at), sizeof m_at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&m_at), &len) != 0) {
      throw CouldNotMeasure("the sink's socket did not bind");
    }
    m_pid = fork();
    if (m_pid == 0) {
      close(control[1]);
      close(result[0]);
      long frames = 0;
      char buf[2048];
      pollfd fds[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
          while (true) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            if (n >= static_cast<ssize_t>(14 + 28 + kPayload)) ++frames;
          }
        } else if (fds[1].revents) {
          break;  // the parent closed the control pipe, and no datagram is left
        }
      }
      (void)!write(result[1], &frames, sizeof frames);
      _exit(0);
    }
    close(fd);
    close(control[0]);
    close(result[1]);
    m_control = control[1];
    m_result = result[0];
  }
  ~Sink() {
    if (m_control >= 0) close(m_control);
    close(m_result);
    waitpid(m_pid, nullptr, 0);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const sockaddr_in& address() const { return m_at; }
  std::string udp_address() const { return "127.0.0.1:" + std::to_string(ntohs(m_at.sin_port)); }
  // Ends the sink and answers the frames it counted.
  long Count() {
    close(m_control);
    m_control = -1;
    long frames = -1;
    if (read(m_result, &frames, sizeof frames) != sizeof frames) throw CouldNotMeasure("the sink sent no count");
    return frames;
  }

 private:
  sockaddr_in m_at{};
  pid_t m_pid = -1;
  int m_control = -1;
  int m_result = -1;
};

// Sends each whole frame to the sink as one datagram, as socat does.
class ForwardingDriver : public CEthernetDriver {
 public:
  explicit ForwardingDriver(const sockaddr_in& sink) : m_sink(sink), m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~ForwardingDriver() override {
    Stop();
    close(m_fd);
  }
  bool OnNewFrame(IBuffer* frame) override {
    sendto(m_fd, frame->GetPointer(), frame->GetSize(), 0, reinterpret_cast<const sockaddr*>(&m_sink), sizeof m_sink);
    return true;
  }

 private:
  const sockaddr_in m_sink;
  const int m_fd;
};

bool prepare_card(const char* name) {
  return sh(std::string("ip neigh replace ") + kNeighbour + " lladdr 02:00:07:00:00:00 dev " + name);
}

double CpuSeconds(pid_t pid = 0) {
  const double seconds = ProcessCpuSeconds(pid);
  if (seconds < 0) throw CouldNotMeasure("no CPU time for process " + std::to_string(pid));
  return seconds;
}

double ours() {
  Sink sink;
  CRefObj<ForwardingDriver> driver(new ForwardingDriver(sink.address()));
  CEthernetDriver::SimulateDHCP addresses;
  addresses.ip = inet_addr("172.0.0.6");
  addresses.mask = inet_addr("255.0.0.0");
  unsigned char mac[6] = {2, 0, 5, 0, 0, 0};
  if (!driver->Run(_MACADDR(mac), &addresses, "velkboxvpn") || !prepare_card("tap0")) {
    throw CouldNotMeasure("the virtual card did not open");
  }
  const double before = CpuSeconds();
  flood();
  const double cpu = CpuSeconds() - before;
  driver->Stop();
  const long frames = sink.Count();
  std::printf("ours:  %ld frames forwarded, %.2f CPU s, %.0f frames per CPU-second\n", frames, cpu, frames / cpu);
  return cpu > 0 ? frames / cpu : 0;
}

double socat() {
  Sink sink;
  const std::string target = "UDP-DATAGRAM:" + sink.udp_address();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("socat", "socat", "-u", "TUN:172.0.0.6/8,tun-type=tap,iff-no-pi,tun-name=tap0,iff-up", target.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = sh("ip link show tap0 up 2>/dev/null | grep -q tap0");
  }
  double rate = 0;
  if (up && sh("ip link set tap0 address 02:00:05:00:00:00 mtu 1200") && prepare_card("tap0")) {
    const double before = CpuSeconds(pid);
    flood();
    const double cpu = CpuSeconds(pid) - before;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const long frames = sink.Count();
    rate = cpu > 0 ? frames / cpu : 0;
    std::printf("socat: %ld frames forwarded, %.2f CPU s, %.0f frames per CPU-second\n", frames, cpu, rate);
  } else {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    throw CouldNotMeasure("socat's tap card did not come up");
  }
  return rate;
}

void Measure() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
    throw CouldNotMeasure("needs root and network namespaces");
  }
  double a = ours();
  double b = socat();
  PrintRatio("tap_read_vs_socat", b > 0 ? a / b : 0.0, 2);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
