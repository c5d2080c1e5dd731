// Reliable-UDP engine throughput between two network namespaces joined by a
// veth pair (offloads off, so nft drops datagrams at their size on the
// wire), against kernel TCP and ENet (reliable 1 MiB packets) on the same
// path with the same loss, in one run. 256 MiB in 1 MiB messages without
// loss, 64 MiB under loss (1 % and 5 %, both ways), mode 0; mode 2 printed.
// Also the CPU per MiB against ENet at 1 %, the heap bytes of an idle mode-2
// connection (1,000 of them) and CUdpAes::crypt against a bare ECB loop.
// Needs root (namespaces). Prints the figures, then the RATIO lines.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/aes.h>

#include "bench_result.h"
#include "remote/rudp/udp_aes.h"
#include "remote/rudp/udp_stack.h"
#include "support/namespace_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;

constexpr const char* kA = "10.92.0.1";
constexpr const char* kB = "10.92.0.2";
// Every transport sends in units of this size, and each total is a whole multiple of it, so 256
// MiB means 256 sends.
constexpr size_t kMessage = 1 << 20;
// Bounds each Waiter wait and the ENet drain loop; a transfer that has not finished in 300 s
// yields a rate of 0.
constexpr int kTimeoutS = 300;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sums user and system time of the whole process, so the time spent on every thread counts, the
// stacks' own threads included.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A counter raised from stack callbacks and awaited on the bench thread. It is never reset, so
// WaitFor takes a running total, and it answers false after kTimeoutS seconds.
struct Waiter {
  void Add(size_t n) {
    std::lock_guard<std::mutex> g(lock);
    count += n;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(kTimeoutS), [&] { return count >= n; });
  }
  std::mutex lock;
  std::condition_variable cv;
  size_t count = 0;
};

// A stack that counts what arrives and what is done.
class BenchStack : public CUdpStack {
 public:
  // Stream mode off makes each OnRecieve carry the payload bytes that RudpRate sums; both ends of
  // a mode-2 run encrypt.
  explicit BenchStack(bool encrypt) {
    SetStreamMode(false);
    SetEncryption(encrypt);
    SetKeepAliveInterval(10000);
  }
  // Close is called in the body, while the Waiters and keys that the callbacks touch still exist.
  ~BenchStack() override { Close(); }
  // Runs on the stack's side and also fires at the accepting end, which is why BytesPerConnection
  // can wait on the server's count.
  void OnConnectOK(CSockItem* item, unsigned) override {
    std::lock_guard<std::mutex> g(keys_lock);
    keys.push_back(item->index);
    connected.Add(1);
  }
  void OnDisconnect(CSockItem*, unsigned) override {}
  // Counts bytes, not messages, so waits compare against byte totals.
  void OnRecieve(CSockItem*, const char*, int len) override { received.Add(size_t(len)); }
  void OnSendOk(CSockItem*, unsigned, const char*) override { done.Add(1); }
  void OnSendFailed(CSockItem*, unsigned, const char*, unsigned, unsigned) override {}
  void OnRecieveUnkownMsg(unsigned, char*, const char*, int) override {}
  Waiter connected, received, done;
  std::mutex keys_lock;
  std::vector<SOCK_INDEX> keys;
};

// Opens a stack on `ip` inside namespace `ns`; answers its port.
unsigned short OpenIn(CUdpStack& stack, const std::string& ns, const char* ip) {
  // The socket made inside Open belongs to `ns` and stays there after this scope returns the
  // thread to its former namespace.
  EnterNamespace in(ns);
  unsigned short port = 0;
  // 0 doubles as the failure answer, since no bound port is 0.
  if (!in.entered() || stack.Open(port, ip) != 0) return 0;
  return stack.GetLocalAddress().port();
}

// MB/s of `total` bytes through the engine, or 0 on failure.
double RudpRate(NamespaceLab& lab, size_t total, unsigned char mode, double* cpu_per_mb = nullptr) {
  // Only mode 2 turns encryption on at both ends.
  BenchStack a(mode == 2), b(mode == 2);
  if (!OpenIn(a, lab.Name("a"), kA)) return 0;
  unsigned short port_b = OpenIn(b, lab.Name("b"), kB);
  SOCK_INDEX key;
  // SendConnectMsg fills `key`; nothing is sent until a reports the connection.
  if (!port_b || a.SendConnectMsg(port_b, kB, key, 0, mode, 0) != 0 || !a.connected.WaitFor(1)) return 0;
  std::string message(kMessage, 'r');
  const double cpu = CpuSeconds();
  auto start = Clock::now();
  // Sends are queued as fast as SendTo takes them; the clock stops only when b has received every
  // byte.
  for (size_t sent = 0; sent < total; sent += kMessage) {
    unsigned id = 0;
    if (a.SendTo(message.data(), int(kMessage), key, id, true) != 0) return 0;
  }
  if (!b.received.WaitFor(total)) return 0;
  const double s = Seconds(start);
  // Uses decimal MB: 64 MiB is 67.108864 MB, so 0.5 CPU s gives about 7.45 ms per MB.
  if (cpu_per_mb) *cpu_per_mb = (CpuSeconds() - cpu) / (double(total) / 1e6);
  // Decimal MB/s: 256 MiB received in 2 s gives 134.2 MB/s.
  return double(total) / 1e6 / s;
}

double TcpRate(NamespaceLab& lab, size_t total) {
  int listener = -1;
  {
    EnterNamespace in(lab.Name("b"));
    // The listener is made inside b's namespace; bind and listen below still act there.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5301);
  inet_pton(AF_INET, kB, &addr.sin_addr);
  int one = 1;
  // Lets each run rebind port 5301 while an earlier connection lingers in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 0;
  std::atomic<bool> ok{false};
  std::thread receiver([&] {
    int s = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    // Success only if the full total arrived before the peer closed or an error.
    ok = got >= total;
    ::close(s);
  });
  int client = -1;
  {
    EnterNamespace in(lab.Name("a"));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  std::vector<char> data(kMessage, 't');
  // The clock starts before connect, so the handshake is in the time.
  auto start = Clock::now();
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::send(client, data.data(), std::min(data.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  }
  // Joining before reading the clock makes the time cover receipt of the last byte, not just the
  // return of the last send.
  receiver.join();
  const double s = Seconds(start);
  ::close(client);
  ::close(listener);
  return ok ? double(total) / 1e6 / s : 0;
}

double EnetRate(NamespaceLab& lab, size_t total, double* cpu_per_mb = nullptr) {
  ENetAddress address{};
  enet_address_set_host(&address, kB);
  address.port = 5302;
  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  {
    EnterNamespace in(lab.Name("b"));
    // One peer, one channel, and 0 for both bandwidth limits, which ENet takes as unlimited.
    server = enet_host_create(&address, 1, 1, 0, 0);
  }
  {
    EnterNamespace in(lab.Name("a"));
    client = enet_host_create(nullptr, 1, 1, 0, 0);
  }
  if (!server || !client) return 0;
  std::atomic<bool> stop{false};
  std::atomic<size_t> got{0};
  std::thread receiver([&] {
    ENetEvent event;
    while (!stop && got < total) {
      // The 5 ms wait lets the loop notice `stop` regularly.
      if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
        got += event.packet->dataLength;
        enet_packet_destroy(event.packet);
      }
    }
    // Pushes out any acknowledgements still queued before the thread ends.
    enet_host_flush(server);
  });
  ENetPeer* peer = enet_host_connect(client, &address, 1, 0);
  ENetEvent event;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool connected = false;
  while (!connected && Clock::now() < deadline) {
    connected = enet_host_service(client, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_CONNECT;
  }
  std::vector<char> data(kMessage, 'e');
  double rate = 0;
  if (connected) {
    const double cpu = CpuSeconds();
    auto start = Clock::now();
    // All packets are only queued here; ENet puts them on the wire while the client host is
    // serviced below.
    for (size_t sent = 0; sent < total; sent += kMessage) {
      enet_peer_send(peer, 0, enet_packet_create(data.data(), kMessage, ENET_PACKET_FLAG_RELIABLE));
    }
    auto end = start + std::chrono::seconds(kTimeoutS);
    while (got < total && Clock::now() < end) enet_host_service(client, &event, 1);
    const double s = Seconds(start);
    if (got >= total) {
      rate = double(total) / 1e6 / s;
      if (cpu_per_mb) *cpu_per_mb = (CpuSeconds() - cpu) / (double(total) / 1e6);
    }
  }
  // Set before join so the receiver exits even when the transfer fell short.
  stop = true;
  receiver.join();
  enet_host_destroy(client);
  enet_host_destroy(server);
  return rate;
}

// Heap bytes per idle mode-2 connection: 1,000 connections from four
// addresses (a stack's cap is 256 per address), counted at both ends.
double BytesPerConnection(NamespaceLab& lab) {
  // Four client stacks of 250 connections each make the 1,000.
  const char* sources[] = {"10.92.0.11", "10.92.0.12", "10.92.0.13", "10.92.0.14"};
  BenchStack b(true);
  unsigned short port_b = OpenIn(b, lab.Name("b"), kB);
  std::vector<std::unique_ptr<BenchStack>> clients;
  for (const char* ip : sources) {
    clients.push_back(std::make_unique<BenchStack>(true));
    if (!OpenIn(*clients.back(), lab.Name("a"), ip)) return 0;
  }
  // Both ends live in this process, so the growth in allocated bytes covers client and server
  // sides.
  const size_t before = mallinfo2().uordblks;
  size_t made = 0;
  for (int i = 0; i < 250; ++i) {
    for (auto& c : clients) {
      SOCK_INDEX key;
      if (c->SendConnectMsg(port_b, kB, key, 0, 2, 0) != 0) return 0;
      ++made;
    }
    // i is 3 after 16 connects, so the loop waits for 16 acceptances before sending more.
    if (i % 4 == 3 && !b.connected.WaitFor(made)) return 0;  // stay below the half-open cap
  }
  if (!b.connected.WaitFor(1000)) return 0;
  for (auto& c : clients) {
    if (!c->connected.WaitFor(250)) return 0;
  }
  const size_t after = mallinfo2().uordblks;
  // 1,000 connections with two ends each: a growth of 16,000,000 bytes gives 8,000 bytes.
  return double(after - before) / 2000.0;
}

// crypt() over 64 MiB in 64 KiB calls against a bare mbed TLS ECB loop.
// (Calls of 1 MiB would mostly measure the page faults of a fresh mapping
// for every output, which crypt() must allocate.)
double AesRatio() {
  // A 32-byte key; the bare loop below uses it as a 256-bit key.
  const std::string key(32, 'k');
  std::vector<char> in(64 << 10, 'a');
  CUdpAes aes(false);
  aes.set_key_(key.data(), 32);
  auto start = Clock::now();
  // 1024 calls of 64 KiB make the 64 MiB.
  for (int i = 0; i < 1024; ++i) {
    char* out = nullptr;
    aes.crypt(in.data(), int(in.size()), &out, true, nullptr);
    // crypt allocates each output, so every call pays an allocation and a release, as the comment
    // above explains.
    delete[] out;
  }
  const double ours = Seconds(start);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, reinterpret_cast<const unsigned char*>(key.data()), 256);
  std::vector<unsigned char> out(in.size() + 16);
  start = Clock::now();
  for (int i = 0; i < 1024; ++i) {
    // ECB takes one 16-byte block per call, 4096 calls per buffer.
    for (size_t off = 0; off < in.size(); off += 16) {
      mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, reinterpret_cast<const unsigned char*>(in.data()) + off,
                            out.data() + off);
    }
  }
  const double bare = Seconds(start);
  mbedtls_aes_free(&ctx);
  std::printf("aes: crypt %.1f MB/s, bare ECB %.1f MB/s\n", 64 * 1.048576 / ours, 64 * 1.048576 / bare);
  // Above 1 when crypt is faster than the bare loop.
  return bare / ours;
}

void Measure() {
  if (!NamespaceLab::Available()) throw CouldNotMeasure("needs root, ip and nft");
  // Must precede the creation of any ENet host.
  enet_initialize();
  NamespaceLab lab("qvbench");
  std::string if_a, if_b;
  if (lab.Add("a").empty() || lab.Add("b").empty() ||
      !lab.Link(lab.Name("a"), std::string(kA) + "/24", lab.Name("b"), std::string(kB) + "/24", &if_a, &if_b)) {
    throw CouldNotMeasure("could not build the namespaces");
  }
  lab.OffloadsOff(lab.Name("a"), if_a);
  lab.OffloadsOff(lab.Name("b"), if_b);
  for (const char* extra : {"10.92.0.11/24", "10.92.0.12/24", "10.92.0.13/24", "10.92.0.14/24"}) {
    lab.Exec(lab.Name("a"), {"ip", "addr", "add", extra, "dev", if_a});
  }

  struct Row {
    int loss;
    size_t total;
    double rudp = 0, tcp = 0, enet = 0;
  } rows[] = {{0, FullOrShort<size_t>(256u << 20, 8u << 20)},
              {1, FullOrShort<size_t>(64u << 20, 4u << 20)},
              {5, FullOrShort<size_t>(64u << 20, 4u << 20)}};
  double rudp_cpu = 0, enet_cpu = 0;
  for (Row& r : rows) {
    // Loss is set in both namespaces, so datagrams drop in both directions.
    lab.Loss(lab.Name("a"), r.loss);
    lab.Loss(lab.Name("b"), r.loss);
    // CPU per MB is taken only in the 1 % row, for both engines.
    r.rudp = RudpRate(lab, r.total, 0, r.loss == 1 ? &rudp_cpu : nullptr);
    r.tcp = TcpRate(lab, r.total);
    r.enet = EnetRate(lab, r.total, r.loss == 1 ? &enet_cpu : nullptr);
    std::printf("loss %d%%, %zu MiB: rudp %.1f MB/s, tcp %.1f MB/s, enet %.1f MB/s\n", r.loss, r.total >> 20, r.rudp,
                r.tcp, r.enet);
    // Mode 2 moves a quarter of the lossless total, 64 MiB of 256.
    if (r.loss == 0) std::printf("loss 0%%: rudp mode 2 %.1f MB/s\n", RudpRate(lab, r.total / 4, 2));
  }
  // Loss is cleared so the memory and AES figures run on a clean link.
  lab.Loss(lab.Name("a"), 0);
  lab.Loss(lab.Name("b"), 0);
  std::printf("cpu per MB at 1%%: rudp %.2f ms, enet %.2f ms\n", rudp_cpu * 1e3, enet_cpu * 1e3);
  const double per_connection = BytesPerConnection(lab);
  std::printf("idle mode-2 connection: %.0f heap bytes\n", per_connection);
  const double aes = AesRatio();
  enet_deinitialize();

  // A failed run has rate 0; a zero denominator yields 0 rather than dividing.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const Row& r : rows) PrintRatio("rudp_vs_tcp_loss" + std::to_string(r.loss), ratio(r.rudp, r.tcp));
  for (const Row& r : rows) PrintRatio("rudp_vs_enet_loss" + std::to_string(r.loss), ratio(r.rudp, r.enet));
  // ENet's CPU over ours, so above 1 when the engine spends less CPU per MB.
  PrintRatio("rudp_cpu_per_mb_vs_enet", ratio(enet_cpu, rudp_cpu));
  // Above 1 when an idle connection costs under 8192 heap bytes.
  PrintRatio("rudp_conn_memory", ratio(8192.0, per_connection));
  PrintRatio("rudp_aes_vs_mbedtls", aes);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
