// Frames read from a tap card per CPU-second: our card driver (reader thread
// handing each frame to OnNewFrame) against socat reading an identical card
// and forwarding each frame as a UDP datagram, same run, same flood of
// 1100-byte datagrams to a static neighbour on the card. Runs in a network
// namespace of its own (needs root). Prints both figures and, last,
// "RATIO tap_read_vs_socat <ours / socat>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "vpn/card/ethernet_driver.h"

namespace {

constexpr int kDatagrams = 300000;
constexpr size_t kPayload = 1100;
constexpr const char* kNeighbour = "172.0.0.8";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// utime + stime of a process (or of this one), in seconds.
double cpu_seconds(pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

class CountingDriver : public CEthernetDriver {
 public:
  ~CountingDriver() override { Stop(); }
  bool OnNewFrame(IBuffer* frame) override {
    if (frame->GetSize() >= 14 + 28 + kPayload) ++frames;
    return true;
  }
  std::atomic<long> frames{0};
};

bool prepare_card(const char* name) {
  return sh(std::string("ip neigh replace ") + kNeighbour + " lladdr 02:00:07:00:00:00 dev " + name);
}

double ours() {
  CRefObj<CountingDriver> driver(new CountingDriver);
  CEthernetDriver::SimulateDHCP addresses;
  addresses.ip = inet_addr("172.0.0.6");
  addresses.mask = inet_addr("255.0.0.0");
  unsigned char mac[6] = {2, 0, 5, 0, 0, 0};
  if (!driver->Run(_MACADDR(mac), &addresses, "velkboxvpn") || !prepare_card("tap0")) {
    throw CouldNotMeasure("the virtual card did not open");
  }
  double before = cpu_seconds();
  flood();
  double cpu = cpu_seconds() - before;
  long frames = driver->frames;
  driver->Stop();
  std::printf("ours:  %ld frames read, %.2f CPU s, %.0f frames per CPU-second\n", frames, cpu, frames / cpu);
  return cpu > 0 ? frames / cpu : 0;
}

double socat() {
  // A sink for socat's datagrams, read by a thread of this process.
  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  getsockname(sink, reinterpret_cast<sockaddr*>(&at), &len);
  std::atomic<long> frames{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(2048);
    timeval tv{0, 100000};
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!done) {
      ssize_t n = recv(sink, buf.data(), buf.size(), 0);
      if (n >= static_cast<ssize_t>(14 + 28 + kPayload)) ++frames;
    }
  });
  std::string target = "UDP-DATAGRAM:127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  pid_t pid = fork();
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
    double before = cpu_seconds(pid);
    flood();
    double cpu = cpu_seconds(pid) - before;
    rate = cpu > 0 ? frames / cpu : 0;
    std::printf("socat: %ld frames forwarded, %.2f CPU s, %.0f frames per CPU-second\n", frames.load(), cpu, rate);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  done = true;
  reader.join();
  close(sink);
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
