// A file downloaded and uploaded through the file plugin over a plugin stream
// on a loopback TCP connection (CTCPPluginStream, as a direct connection gets
// it), between files on one file system, against socat copying the same file
// over a TCP connection between the same files (in pieces of the plugin's
// size). The controller is plain socket code: the plugin logon with a session
// the host issued, file messages inside plugin data (received straight into
// one reused buffer and handed out in place, as lean as socat's end), a rate-control report
// every 256 KiB it consumes (and whenever the host asks), 8 download control
// messages outstanding (those after the end are ignored), upload pieces sent
// while at most 8 are unacknowledged. The host's socket has TCP_NODELAY set;
// one more upload without it shows what Nagle's algorithm costs.
// Each of ours and socat's copy is timed from before the connection is set
// up to the last byte in place. socat's runs alternate with ours in one run,
// five rounds of (download, socat, upload, socat), each round's pairs in the
// other order from the round before, so that both sides meet the same
// machine load; each ratio is the median of socat's five runs beside it over
// the median of ours. The source file is on disk before the first run, so
// that its write-back falls in none.
// Usage: bench_file_transfer [bytes] (default 1 GiB). Prints the rates, then
// "RATIO file_download_1g <socat / ours>" and "RATIO file_upload_1g <socat / ours>".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "loopback_pair.h"
#include "median.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/plugin/connection_plugin_streams.h"
#include "service/file/file_msg_parser.h"

namespace {

constexpr uint32_t kPiece = 131072;
constexpr int kOutstanding = 8;
const int kRounds = FullOrShort(5, 1);
constexpr uint64_t kReportEvery = 256 << 10;
// socat moves the same piece size as the plugin (its default is 8 KiB).
constexpr char kSocatBlock[] = "-b131072";

constexpr uint32_t kPluginData = 0x20006;
constexpr uint32_t kRateReport = 0x20008;
constexpr uint32_t kRateRequest = 0x20009;
constexpr size_t kVelkHead = 20;
constexpr size_t kDataPrefix = kVelkHead + 4;  // the head and the data length

uint64_t g_bytes = FullOrShort<uint64_t>(1ull << 30, 32ull << 20);

void Put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool RecvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void VelkHead(unsigned char* p, size_t total, uint32_t type) {
  std::memset(p, 0, kVelkHead);
  Put32(p + 4, 0x1040);
  Put32(p + 8, static_cast<uint32_t>(total));
  Put32(p + 12, type);
}

void FileHead(unsigned char* m, size_t total, uint8_t id, uint32_t receiver, uint32_t sender) {
  std::memset(m, 0, 24);
  Put32(m, static_cast<uint32_t>(total - 8));
  m[4] = 8;
  Put32(m + 8, static_cast<uint32_t>(total - 16));
  m[12] = id;
  Put32(m + 16, receiver);
  Put32(m + 20, sender);
}

std::string Wire(const std::string& path) {
  std::string out;
  for (char c : path) out += std::string{c, '\0'};  // the bench's paths are ASCII
  return out + std::string(2, '\0');
}

// The host's plugin manager: a FileMsgParser thread for each stream.
class FileManager : public IPluginManagerRaw, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE, const char*, const char*,
                      unsigned long*) override {
    CRefObj<quorv::FileMsgParser> parser(new quorv::FileMsgParser(stream));
    std::lock_guard<std::mutex> hold(m_lock);
    m_threads.emplace_back([parser] { parser->MsgLoop(); });
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler&, IBaseStream&, IBuffer*) override { return false; }
  void Join() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  std::mutex m_lock;  // guards m_threads
  std::vector<std::thread> m_threads;
};

// The host's end of a loopback connection, a plugin stream with the file
// manager behind it; the controller gets the other end, logged on.
class Host {
 public:
  explicit Host(bool nagle = false)
      : m_manager(new FileManager()), m_sessions(std::make_shared<CControllerSessions>()) {
    m_reactor.Run(1);
    int fds[2];
    LoopbackPair(fds, false);
    m_controller = fds[1];
    const int one = 1;
    ::setsockopt(m_controller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The plugin answers each upload piece with a small acknowledgement; with
    // Nagle's algorithm on the host's socket those wait for TCP's delayed
    // acknowledgements and uploads crawl (printed apart as "Nagle on").
    if (!nagle) ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_stream = new CSockStream(&m_reactor, fds[0], IBaseStream::accepted, true);
    CTCPPluginStream* plugin = StreamDecorator<CTCPPluginStream>(static_cast<IBaseStream*>(m_stream.get()),
                                                                 static_cast<IPluginManagerRaw*>(m_manager.get()));
    plugin->SetControllerSessions(m_sessions);
    DeliverConnect(m_reactor, m_stream.get());
  }
  ~Host() {
    ::shutdown(m_controller, SHUT_RDWR);
    ::close(m_controller);
    m_stream->Disconnect(0);
    m_manager->Join();
    m_reactor.Stop();
  }
  int controller() const { return m_controller; }
  std::string Session() { return m_sessions->Issue("127.0.0.1"); }

 private:
  CReactor m_reactor;
  CRefObj<FileManager> m_manager;
  std::shared_ptr<CControllerSessions> m_sessions;
  CRefObj<CSockStream> m_stream;
  int m_controller = -1;
};

// A received file message: a view into the controller's input, valid until
// its next receive.
struct View {
  const unsigned char* p = nullptr;
  size_t n = 0;
};

// The controller's side: file messages in and out of plugin data. Plugin data
// are received straight into one reused input buffer (no zero-fill, no copy
// beyond the kernel's); a whole file message is handed out as a view of it.
class Controller {
 public:
  explicit Controller(int fd) : m_fd(fd), m_in(4 << 20), m_scratch(256) {}

  bool Logon(const std::string& session) {
    const std::string text = "Host:ZKOBS://bench.file\nSession:" + session + "\n";
    std::string code(4, '\0');
    const uint16_t fields[2] = {1, static_cast<uint16_t>(text.size())};
    std::memcpy(&code[0], fields, 4);
    code += text;
    std::string m(40, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&m[0]);
    std::memcpy(p, "file", 4);
    Put32(p + 4, 0x1040);
    Put32(p + 8, static_cast<uint32_t>(40 + code.size()));
    Put32(p + 20, static_cast<uint32_t>(16 + code.size()));
    Put32(p + 32, static_cast<uint32_t>(code.size()));
    m += code;
    if (!SendAll(m_fd, m.data(), m.size()) || !Ensure(24)) return false;
    const bool ok = Get32(&m_in[m_at] + 16) == 1;
    m_at += 24;
    return ok;
  }

  // A file message whose body is `body`, inside one plugin-data message.
  bool Send(uint8_t id, uint32_t receiver, uint32_t sender, const std::string& body) {
    std::string m(kDataPrefix + 24, '\0');
    FileHead(reinterpret_cast<unsigned char*>(&m[kDataPrefix]), 24 + body.size(), id, receiver, sender);
    m += body;
    return SendFramed(reinterpret_cast<unsigned char*>(&m[0]), m.size());
  }
  // `m` holds kDataPrefix free bytes, then the file message.
  bool SendFramed(unsigned char* m, size_t size) {
    VelkHead(m, size, kPluginData);
    Put32(m + kVelkHead, static_cast<uint32_t>(size - kDataPrefix));
    return SendAll(m_fd, m, size);
  }

  // The next whole file message.
  bool Receive(View& message) {
    if (!Ensure(8)) return false;
    const size_t n = 8 + size_t{Get32(&m_in[m_at])};
    if (!Ensure(n)) return false;
    message.p = &m_in[m_at];
    message.n = n;
    m_at += n;
    return true;
  }

 private:
  // At least `n` bytes of plugin data from m_at on; reports what it consumed
  // as it goes.
  bool Ensure(size_t n) {
    if (m_end - m_at >= n) return true;
    // Only the unread tail moves, and only when it is not at the front.
    if (m_at > 0) {
      std::memmove(&m_in[0], &m_in[m_at], m_end - m_at);
      m_end -= m_at;
      m_at = 0;
    }
    while (m_end < n) {
      unsigned char head[kVelkHead];
      if (!RecvAll(m_fd, head, sizeof(head))) return false;
      const uint32_t total = Get32(head + 8), type = Get32(head + 12) & 0xFFFFFF;
      if (total < kVelkHead) return false;
      size_t body = total - kVelkHead;
      if (type == kPluginData && body >= 4) {
        unsigned char d[4];
        if (!RecvAll(m_fd, d, 4)) return false;
        body -= 4;
        const size_t length = std::min<size_t>(Get32(d), body);
        if (m_in.size() < m_end + length) m_in.resize(std::max(m_in.size() * 2, m_end + length));
        if (!RecvAll(m_fd, &m_in[m_end], length)) return false;
        m_end += length;
        body -= length;
        m_consumed += length;
        if (!Skip(body)) return false;
        if (m_consumed - m_reported >= kReportEvery && !Report()) return false;
      } else {
        if (!Skip(body)) return false;
        if (type == kRateRequest && !Report()) return false;
      }
    }
    return true;
  }
  bool Skip(size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, m_scratch.size());
      if (!RecvAll(m_fd, m_scratch.data(), k)) return false;
      n -= k;
    }
    return true;
  }
  bool Report() {
    unsigned char m[kVelkHead + 12];
    VelkHead(m, sizeof(m), kRateReport);
    Put32(m + kVelkHead, static_cast<uint32_t>(m_consumed));
    std::memcpy(m + kVelkHead + 4, &m_consumed, 8);
    m_reported = m_consumed;
    return SendAll(m_fd, m, sizeof(m));
  }

  int m_fd;
  std::vector<unsigned char> m_in;  // plugin data received: unread from m_at to m_end
  std::vector<unsigned char> m_scratch;
  size_t m_at = 0;
  size_t m_end = 0;
  uint64_t m_consumed = 0;
  uint64_t m_reported = 0;
};

uint64_t OurDownload(const std::string& src, const std::string& dst) {
  Host host;
  Controller c(host.controller());
  if (!c.Logon(host.Session())) return 0;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  c.Send(0x03, 0, 1, Wire(src));
  View m;
  uint64_t got = 0;
  bool asked = false;
  while (c.Receive(m) && m.n >= 44 && m.p[12] == 0x05) {
    const unsigned char* p = m.p;
    const uint32_t transfer = Get32(p + 20), flags = Get32(p + 24), n = Get32(p + 32);
    // Each control message asks for one piece; 8 stay outstanding.
    for (int i = asked ? 1 : kOutstanding; i > 0 && (flags & 1) == 0; --i) c.Send(0x06, transfer, 1, "");
    asked = true;
    if (::write(out, p + 44, n) != static_cast<ssize_t>(n)) break;
    got += n;
    if (flags & 1) break;
  }
  ::close(out);
  return got;
}

uint64_t OurUpload(const std::string& src, const std::string& dst, bool nagle = false) {
  Host host(nagle);
  Controller c(host.controller());
  if (!c.Logon(host.Session())) return 0;
  const int in = ::open(src.c_str(), O_RDONLY);
  const std::string source = Wire(src), dest = Wire(dst);
  std::string body(12, '\0');
  const uint16_t fields[4] = {12, static_cast<uint16_t>(source.size()), static_cast<uint16_t>(12 + source.size()),
                              static_cast<uint16_t>(dest.size())};
  std::memcpy(&body[0], fields, 8);
  c.Send(0x04, 0, 1, body + source + dest);
  View m;
  if (!c.Receive(m) || m.n < 36 || m.p[12] != 0x06) return 0;
  const uint32_t transfer = Get32(m.p + 20);
  std::vector<unsigned char> piece(kDataPrefix + 44 + kPiece);
  unsigned char* f = piece.data() + kDataPrefix;
  uint64_t sent = 0, acked = 0;
  bool first = true;
  while (acked < g_bytes) {
    while (sent < g_bytes && sent - acked < uint64_t{kOutstanding} * kPiece) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, g_bytes - sent));
      if (::pread(in, f + 44, n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n)) return acked;
      FileHead(f, 44 + n, 0x05, transfer, 1);
      Put32(f + 24, 0x08 | (first ? 0x02 : 0) | (sent + n == g_bytes ? 0x01 : 0));
      Put32(f + 28, 20);
      Put32(f + 32, n);
      Put32(f + 36, static_cast<uint32_t>(g_bytes));
      Put32(f + 40, 0);
      if (!c.SendFramed(piece.data(), kDataPrefix + 44 + n)) return acked;
      sent += n;
      first = false;
    }
    if (!c.Receive(m) || m.n < 36 || m.p[12] != 0x06) return acked;
    std::memcpy(&acked, m.p + 28, 8);
  }
  ::close(in);
  // The last piece's move into place is done once a later request is answered.
  c.Send(0x01, 0, 2, std::string(2, '\0') + Wire("/nonexistent"));
  while (c.Receive(m) && m.n > 12 && m.p[12] != 0x02) {
  }
  return acked;
}

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

bool Listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    // local address, remote address, state (0A: LISTEN)
    if (line.find(std::string("0100007F") + wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Seconds for socat to copy `src` into `dst` over TCP; the listener is up
// before the clock starts.
double SocatSeconds(const std::string& src, const std::string& dst) {
  const int port = FreePort();
  const pid_t sink = Spawn({"socat", "-u", kSocatBlock,
                            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "CREATE:" + dst});
  for (int i = 0; i < 500 && !Listening(port); ++i) ::usleep(10000);
  const auto start = std::chrono::steady_clock::now();
  const pid_t source = Spawn({"socat", "-u", kSocatBlock, "OPEN:" + src, "TCP:127.0.0.1:" + std::to_string(port)});
  int status;
  ::waitpid(source, &status, 0);
  ::waitpid(sink, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void MakeSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint32_t> chunk((1 << 20) / 4);
  std::mt19937 random(7);
  for (auto& w : chunk) w = random();
  for (uint64_t done = 0; done < g_bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 4, g_bytes - done));
    chunk[0] = static_cast<uint32_t>(done);  // every MiB differs
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::fdatasync(fd);
  ::close(fd);
}

// Seconds of our `copy` into `dst` (removed first), set-up included; throws
// when `dst` did not come out whole or `copy` answers fewer bytes moved.
template <class Copy>
double Timed(const char* what, const std::string& dst, Copy&& copy) {
  ::unlink(dst.c_str());
  const auto start = std::chrono::steady_clock::now();
  const uint64_t moved = copy();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (moved != g_bytes || SizeOf(dst) != static_cast<off_t>(g_bytes)) {
    throw CouldNotMeasure(std::string(what) + " was short");
  }
  return seconds;
}

void Measure(int argc, char** argv) {
  if (argc > 1) g_bytes = std::strtoull(argv[1], nullptr, 10);
  char dir[] = "/tmp/bench_file_transferXXXXXX";
  if (!::mkdtemp(dir)) throw CouldNotMeasure("no temporary folder");
  const std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
  struct Cleanup {
    std::string src, dst, dir;
    ~Cleanup() {
      ::unlink(src.c_str());
      ::unlink(dst.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{src, dst, dir};
  MakeSource(src);
  if (SizeOf(src) != static_cast<off_t>(g_bytes)) throw CouldNotMeasure("the source file was not written whole");

  const auto socat_run = [&] {
    ::unlink(dst.c_str());
    const double seconds = SocatSeconds(src, dst);
    if (SizeOf(dst) != static_cast<off_t>(g_bytes)) throw CouldNotMeasure("socat's copy was short");
    return seconds;
  };
  std::vector<double> down, up, socat_down, socat_up;
  for (int round = 0; round < kRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    if (!ours_first) socat_down.push_back(socat_run());
    down.push_back(Timed("our download", dst, [&] { return OurDownload(src, dst); }));
    if (ours_first) socat_down.push_back(socat_run());
    if (!ours_first) socat_up.push_back(socat_run());
    up.push_back(Timed("our upload", dst, [&] { return OurUpload(src, dst); }));
    if (ours_first) socat_up.push_back(socat_run());
  }
  const double nagle = Timed("our upload with Nagle", dst, [&] { return OurUpload(src, dst, true); });

  const double mib = static_cast<double>(g_bytes) / (1 << 20);
  const auto rates = [mib](const std::vector<double>& seconds) {
    std::string text;
    for (double s : seconds) text += " " + std::to_string(static_cast<int>(mib / s));
    return text;
  };
  std::printf("download:  %.0f MiB/s (runs:%s); socat beside it %.0f MiB/s (runs:%s)\n", mib / Median(down),
              rates(down).c_str(), mib / Median(socat_down), rates(socat_down).c_str());
  std::printf("upload:    %.0f MiB/s (runs:%s); socat beside it %.0f MiB/s (runs:%s)\n", mib / Median(up),
              rates(up).c_str(), mib / Median(socat_up), rates(socat_up).c_str());
  std::printf("upload with Nagle on the host's socket: %.0f MiB/s\n", mib / nagle);
  PrintRatio("file_download_1g", Median(socat_down) / Median(down));
  PrintRatio("file_upload_1g", Median(socat_up) / Median(up));
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmark([&] { Measure(argc, argv); });
}
