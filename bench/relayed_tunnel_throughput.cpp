// 64 MiB of relayed controller bytes: a forward-server sender of this
// program (mbed TLS server on a blocking socket) takes the forward tunnel the
// endpoint opens (TCP, TLS, "POST forward?" preamble, keep-alive, the
// relayed-stream acceptor), opens a virtual stream in it, logs a plugin
// session on and sends the bytes as plugin-data messages; a listener thread
// reads them from the plugin stream (IPluginStreamRaw::Read). Against socat
// OPENSSL-LISTEN taking the same bytes from the same sender (now an mbed TLS
// client, with the same certificate and cipher suite) and relaying them to a
// TCP sink. Prints both rates, then "RATIO relayed_tunnel_throughput
// <socat's time / ours>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "best_seconds.h"
#include "core/base/reference.h"
#include "core/message/msg_head.h"
#include "core/tls/tls_trust.h"
#include "countdown.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/wire_constants.h"
#include "session/logon/connect_manager.h"
#include "support/wire_bytes.h"

namespace {

const uint64_t kTotal = FullOrShort<uint64_t>(64ull << 20, 8ull << 20);
constexpr size_t kPiece = 32 << 10;  // data bytes per plugin message
// The one suite both runs use (the certificate is an EC key).
const int kSuites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};
constexpr char kSocatCipher[] = "ECDHE-ECDSA-AES128-GCM-SHA256";

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// One plugin-data message of kPiece bytes, sent again and again.
const std::string& DataMessage() {
  static const std::string msg =
      quorv::test::VelkMessage(quorv::kPluginMsgData, Le32(static_cast<uint32_t>(kPiece)) + std::string(kPiece, 'x'));
  return msg;
}

// A TLS end of the sender (server or client) over a blocking socket.
class TlsEnd {
 public:
  TlsEnd() {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_net_init(&net_);
  }
  ~TlsEnd() {
    mbedtls_net_free(&net_);
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  // Server side on an accepted descriptor, with the certificate and key.
  bool Serve(int fd, const std::string& cert, const std::string& key) {
    net_.fd = fd;
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&cert_, cert.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key_, key.c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) != 0) {
      return false;
    }
    return Setup();
  }
  // Client side toward 127.0.0.1:port, trusting nothing (a benchmark).
  bool Connect(int port) {
    if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_net_connect(&net_, "127.0.0.1", std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP) != 0) {
      return false;
    }
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    return Setup();
  }
  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n =
          mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + done, bytes.size() - done);
      if (n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `buffer` holds at least `n` bytes.
  bool ReadAtLeast(std::string& buffer, size_t n) {
    unsigned char chunk[16384];
    while (buffer.size() < n) {
      const int r = mbedtls_ssl_read(&ssl_, chunk, sizeof chunk);
      if (r == MBEDTLS_ERR_SSL_WANT_READ) continue;
      if (r <= 0) return false;
      buffer.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(r));
    }
    return true;
  }
  const char* Suite() { return mbedtls_ssl_get_ciphersuite(&ssl_); }
  void Close() { mbedtls_ssl_close_notify(&ssl_); }

 private:
  bool Setup() {
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_ciphersuites(&conf_, kSuites);
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return false;
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
    int r;
    while ((r = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return r == 0;
  }

  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
};

int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Hands the host's plugin stream to the reading thread.
class BenchManager : public IPluginManagerRaw, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE, const char*, const char*,
                      unsigned long*) override {
    plugin.store(stream);
    registered.Finish();
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler&, IBaseStream&, IBuffer*) override { return false; }
  std::atomic<IPluginStreamRaw*> plugin{nullptr};
  Countdown registered;
};

// The forward server's side of one tunnel: preamble, a virtual stream with
// the controller's head and logon, then the bytes.
// The connection stays until `read_done` (the host reads what is queued
// only while its stream is up).
bool ServeTunnel(int listener, const std::string& cert, const std::string& key, Countdown* read_done) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return false;
  TlsEnd tls;
  if (!tls.Serve(fd, cert, key)) return false;
  std::string in;
  while (in.find("\r\n\r\n") == std::string::npos) {
    if (!tls.ReadAtLeast(in, in.size() + 1)) return false;
  }
  in.erase(0, in.find("\r\n\r\n") + 4);
  if (!tls.Write(quorv::test::MultiplexFrame(quorv::kMultiplexFlagOpen, 0, 1))) return false;
  // The host's answer names its id of the virtual stream.
  if (!tls.ReadAtLeast(in, 12)) return false;
  uint16_t host_id;
  std::memcpy(&host_id, in.data() + 8, 2);
  if (!tls.Write(quorv::test::MultiplexFrame(
          quorv::kMultiplexFlagData, host_id, 1,
          "POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
              quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:bench\n")))) {
    return false;
  }
  const std::string frame = quorv::test::MultiplexFrame(quorv::kMultiplexFlagData, host_id, 1, DataMessage());
  for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
    if (!tls.Write(frame)) return false;
  }
  read_done->Wait();
  return true;
}

double RunOurs(const std::string& cert, const std::string& key) {
  int port = 0;
  const int listener = ListenLoopback(&port);
  if (listener < 0) return -1;
  CRefObj<BenchManager> manager(new BenchManager());
  CConnectManager connect_manager;
  connect_manager.Start();
  double seconds = -1;
  {
    CRemtCtrlClient endpoint(&connect_manager);
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
    std::atomic<bool> served{false};
    Countdown read_done;
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { served = ServeTunnel(listener, cert, key, &read_done); });
    endpoint.OpenForwardTunnel(nullptr, "127.0.0.1:" + std::to_string(port), "id=1", "198.51.100.7:5000");
    manager->registered.Wait();
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < kTotal) {
      unsigned long n = 0;
      if (manager->plugin.load()->Read(buf.data(), static_cast<unsigned long>(buf.size()), &n, 0) != 0) break;
      got += n;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    read_done.Finish();
    sender.join();
    if (got < kTotal || !served) {
      std::printf("short transfer: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                  static_cast<unsigned long long>(kTotal));
      seconds = -1;
    }
  }
  connect_manager.Stop();
  close(listener);
  return seconds;
}

double RunSocat(const std::string& dir) {
  int sink_port = 0;
  const int sink = ListenLoopback(&sink_port);
  int relay_port = 0;
  const int probe = ListenLoopback(&relay_port);  // a free port for socat
  close(probe);
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    const std::string listen = "OPENSSL-LISTEN:" + std::to_string(relay_port) +
                               ",bind=127.0.0.1,reuseaddr,cert=" + dir + "/cert.pem,key=" + dir +
                               "/key.pem,verify=0,cipher=" + kSocatCipher;
    const std::string target = "TCP:127.0.0.1:" + std::to_string(sink_port);
    execlp("socat", "socat", "-u", "-b65536", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  double seconds = -1;
  TlsEnd tls;
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = tls.Connect(relay_port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (connected) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<uint64_t> got{0};
    std::thread reader([&] {
      const int fd = accept(sink, nullptr, nullptr);
      std::vector<char> buf(1 << 20);
      ssize_t n;
      while (got < kTotal && (n = read(fd, buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(n);
      close(fd);
    });
    const std::string piece = DataMessage().substr(24);  // the same data bytes, unframed
    for (uint64_t sent = 0; sent < kTotal; sent += kPiece) {
      if (!tls.Write(piece)) break;
    }
    reader.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < kTotal) seconds = -1;
    std::printf("socat suite: %s\n", tls.Suite());
    tls.Close();
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(sink);
  return seconds;
}

void Measure() {
  char tmpl[] = "/tmp/relayed_tunnel_bench.XXXXXX";
  if (!mkdtemp(tmpl)) throw CouldNotMeasure("no temporary folder");
  const std::string dir = tmpl;
  if (!Run("cd " + dir +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
           " -out cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1")) {
    throw CouldNotMeasure("cannot make a certificate");
  }
  SetExtraCaFile(dir + "/cert.pem");
  double ours = 1e9, theirs = 1e9;
  bool whole = true;
  for (int round = 0; round < 3; ++round) {
    const double o = RunOurs(dir + "/cert.pem", dir + "/key.pem");
    const double t = RunSocat(dir);
    if (o < 0 || t < 0) whole = false;
    if (o > 0 && o < ours) ours = o;
    if (t > 0 && t < theirs) theirs = t;
  }
  Run("rm -rf " + dir);
  if (!whole) throw CouldNotMeasure("a transfer was short");
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("relayed tunnel: %.0f MiB/s\n", mib / ours);
  std::printf("socat:          %.0f MiB/s\n", mib / theirs);
  PrintRatio("relayed_tunnel_throughput", theirs / ours);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
