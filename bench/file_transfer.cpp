// A file downloaded and uploaded through the file plugin over a loopback
// plugin stream, between files on one file system, against socat copying the
// same file over a TCP connection between the same files (in pieces of the
// plugin's size). The controller is
// plain socket code: file messages, 8 download control messages outstanding
// (those after the end are ignored), upload pieces sent while at most 8 are
// unacknowledged.
// Usage: bench_file_transfer [bytes] (default 1 GiB). Prints the rates, then
// "RATIO file_download_1g <socat / ours>" and "RATIO file_upload_1g <socat / ours>".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "best_seconds.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "loopback_pair.h"
#include "plugin_feeder.h"
#include "service/file/file_msg_parser.h"

namespace {

constexpr uint32_t kPiece = 131072;
constexpr int kOutstanding = 8;
// socat moves the same piece size as the plugin (its default is 8 KiB).
constexpr char kSocatBlock[] = "-b131072";

uint64_t g_bytes = 1ull << 30;
std::string g_dir;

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

void Head(unsigned char* m, size_t total, uint8_t id, uint32_t receiver, uint32_t sender) {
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

bool SendMessage(int fd, uint8_t id, uint32_t receiver, uint32_t sender, const std::string& body) {
  unsigned char head[24];
  Head(head, sizeof(head) + body.size(), id, receiver, sender);
  const std::string m = std::string(reinterpret_cast<const char*>(head), sizeof(head)) + body;
  return SendAll(fd, m.data(), m.size());
}

// One message from the host into `buf`; false when the connection ended.
bool RecvMessage(int fd, std::vector<unsigned char>& buf) {
  buf.resize(8);
  if (!RecvAll(fd, buf.data(), 8)) return false;
  const uint32_t follow = Get32(buf.data());
  buf.resize(8 + follow);
  return RecvAll(fd, buf.data() + 8, follow);
}

// The host: a loopback connection whose accepted end is a plugin stream read
// by a FileMsgParser thread. The controller gets the other end.
class Host {
 public:
  Host() {
    m_reactor.Run(1);
    int fds[2];
    LoopbackPair(fds, false);
    m_controller = fds[1];
    const int one = 1;
    ::setsockopt(m_controller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_stream = new CSockStream(&m_reactor, fds[0], IBaseStream::accepted, true);
    PluginFeeder* plugin = StreamDecorator<PluginFeeder>(m_stream.get());
    DeliverConnect(m_reactor, m_stream.get());
    CRefObj<quorv::FileMsgParser> parser(new quorv::FileMsgParser(plugin));
    m_thread = std::thread([parser] { parser->MsgLoop(); });
  }
  ~Host() {
    ::shutdown(m_controller, SHUT_RDWR);
    ::close(m_controller);
    m_thread.join();
    m_stream->Disconnect(0);
    m_reactor.Stop();
  }
  int controller() const { return m_controller; }

 private:
  CReactor m_reactor;
  CRefObj<CSockStream> m_stream;
  int m_controller = -1;
  std::thread m_thread;
};

uint64_t OurDownload(const std::string& src, const std::string& dst) {
  Host host;
  const int fd = host.controller();
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SendMessage(fd, 0x03, 0, 1, Wire(src));
  std::vector<unsigned char> buf;
  uint64_t got = 0;
  uint32_t transfer = 0;
  bool asked = false;
  for (;;) {
    if (!RecvMessage(fd, buf) || buf.size() < 44 || buf[12] != 0x05) break;
    transfer = Get32(buf.data() + 20);
    const uint32_t flags = Get32(buf.data() + 24), n = Get32(buf.data() + 32);
    // Each control message asks for one piece; 8 stay outstanding.
    for (int i = asked ? 1 : kOutstanding; i > 0 && (flags & 1) == 0; --i) SendMessage(fd, 0x06, transfer, 1, "");
    asked = true;
    if (::write(out, buf.data() + 44, n) != static_cast<ssize_t>(n)) break;
    got += n;
    if (flags & 1) break;
  }
  ::close(out);
  return got;
}

uint64_t OurUpload(const std::string& src, const std::string& dst) {
  Host host;
  const int fd = host.controller();
  const int in = ::open(src.c_str(), O_RDONLY);
  const std::string source = Wire(src), dest = Wire(dst);
  std::string body(12, '\0');
  const uint16_t fields[4] = {12, static_cast<uint16_t>(source.size()), static_cast<uint16_t>(12 + source.size()),
                              static_cast<uint16_t>(dest.size())};
  std::memcpy(&body[0], fields, 8);
  SendMessage(fd, 0x04, 0, 1, body + source + dest);
  std::vector<unsigned char> buf;
  if (!RecvMessage(fd, buf) || buf[12] != 0x06) return 0;
  const uint32_t transfer = Get32(buf.data() + 20);
  std::vector<unsigned char> piece(44 + kPiece);
  uint64_t sent = 0, acked = 0;
  bool first = true;
  while (acked < g_bytes) {
    while (sent < g_bytes && sent - acked < uint64_t{kOutstanding} * kPiece) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, g_bytes - sent));
      if (::pread(in, piece.data() + 44, n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n)) return acked;
      Head(piece.data(), 44 + n, 0x05, transfer, 1);
      const uint32_t flags = 0x08 | (first ? 0x02 : 0) | (sent + n == g_bytes ? 0x01 : 0);
      Put32(piece.data() + 24, flags);
      Put32(piece.data() + 28, 20);
      Put32(piece.data() + 32, n);
      Put32(piece.data() + 36, static_cast<uint32_t>(g_bytes));
      Put32(piece.data() + 40, 0);
      if (!SendAll(fd, piece.data(), 44 + n)) return acked;
      sent += n;
      first = false;
    }
    if (!RecvMessage(fd, buf) || buf[12] != 0x06) return acked;
    uint64_t count;
    std::memcpy(&count, buf.data() + 28, 8);
    acked = count;
  }
  ::close(in);
  // The last piece's move into place is done once a later request is answered.
  SendMessage(fd, 0x01, 0, 2, std::string(2, '\0') + Wire("/nonexistent"));
  while (RecvMessage(fd, buf) && buf[12] != 0x02) {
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

// socat from `src` into `dst` over TCP; the listener is up before the clock starts.
double SocatSeconds(const std::string& src, const std::string& dst) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    ::unlink(dst.c_str());
    const int port = FreePort();
    const pid_t sink = Spawn({"socat", "-u", kSocatBlock,
                              "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "CREATE:" + dst});
    for (int i = 0; i < 500 && !Listening(port); ++i) ::usleep(10000);
    const auto start = std::chrono::steady_clock::now();
    const pid_t source = Spawn({"socat", "-u", kSocatBlock, "OPEN:" + src, "TCP:127.0.0.1:" + std::to_string(port)});
    int status;
    ::waitpid(source, &status, 0);
    ::waitpid(sink, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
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
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_bytes = std::strtoull(argv[1], nullptr, 10);
  char dir[] = "/tmp/bench_file_transferXXXXXX";
  if (!::mkdtemp(dir)) return 1;
  g_dir = dir;
  const std::string src = g_dir + "/src", dst = g_dir + "/dst";
  MakeSource(src);

  uint64_t moved = 0;
  const double theirs = SocatSeconds(src, dst);
  const bool socat_whole = SizeOf(dst) == static_cast<off_t>(g_bytes);
  const double down = best_seconds([&] {
    ::unlink(dst.c_str());
    moved = OurDownload(src, dst);
  });
  const bool down_whole = moved == g_bytes && SizeOf(dst) == static_cast<off_t>(g_bytes);
  const double up = best_seconds([&] {
    ::unlink(dst.c_str());
    moved = OurUpload(src, dst);
  });
  const bool up_whole = moved == g_bytes && SizeOf(dst) == static_cast<off_t>(g_bytes);
  ::unlink(src.c_str());
  ::unlink(dst.c_str());
  ::rmdir(dir);

  const double mib = static_cast<double>(g_bytes) / (1 << 20);
  std::printf("socat:     %.0f MiB/s%s\n", mib / theirs, socat_whole ? "" : " (short)");
  std::printf("download:  %.0f MiB/s%s\n", mib / down, down_whole ? "" : " (short)");
  std::printf("upload:    %.0f MiB/s%s\n", mib / up, up_whole ? "" : " (short)");
  if (!socat_whole || !down_whole || !up_whole) return 1;
  std::printf("RATIO file_download_1g %.3f\n", theirs / down);
  std::printf("RATIO file_upload_1g %.3f\n", theirs / up);
  return 0;
}
