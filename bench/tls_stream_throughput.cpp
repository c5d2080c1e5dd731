// 256 MiB downloaded over TLS from `openssl s_server -WWW` on 127.0.0.1:
// through CSSLStream over a reactor-driven socket stream, against a plain
// blocking mbed TLS client loop (same trust set-up, so the same cipher suite)
// reading the same file from the same server in the same run.
// Prints both rates, then "RATIO tls_stream_throughput <stream / blocking>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "bench_result.h"
#include "best_seconds.h"
#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "core/tls/tls_trust.h"

namespace {

const unsigned long long kFileBytes = FullOrShort<unsigned long long>(256ull << 20, 16ull << 20);
constexpr unsigned long kReadSize = 64 * 1024;
const char kRequest[] = "GET /payload.bin HTTP/1.0\r\n\r\n";

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The server process and its certificate, in a private directory.
struct Server {
  bool Start() {
    char tmpl[] = "/tmp/tls_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    if (!Run("cd " + dir +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
             " -out cert.pem -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1"
             " && truncate -s " +
             std::to_string(kFileBytes) + " payload.bin")) {
      return false;
    }
    for (int attempt = 0; attempt < 20 && pid <= 0; ++attempt) {
      port = 20000 + (getpid() * 7 + attempt * 131) % 30000;
      pid = fork();
      if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(), "-cert",
               "cert.pem", "-key", "key.pem", "-WWW", "-quiet", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (!WaitListening()) Stop();
    }
    return pid > 0;
  }
  bool WaitListening() {
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Server() {
    Stop();
    if (!dir.empty()) Run("rm -rf " + dir);
  }
  std::string dir;
  int port = 0;
  pid_t pid = -1;
};

// Counts the bytes of one download through the TLS stream.
class Counter : public IBaseStream::IBaseHandler {
 public:
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* s, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    switch (code) {
      case IBaseStream::client_connect:
        s->Write(cpy2buf(kRequest, sizeof kRequest - 1), sizeof kRequest - 1, kInfiniteMs);
        Next(s, nullptr);
        break;
      case IBaseStream::read_tranf:
        bytes += count;
        break;
      case IBaseStream::read_completed:
        Next(s, buffer);
        break;
      case IBaseStream::client_disconnect: {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        cv.notify_all();
        break;
      }
      default:
        break;
    }
    return true;
  }
  // Reuses the finished buffer for the next read.
  void Next(IBaseStream* s, IBuffer* used) {
    if (used) used->SetSize(0);
    s->Read(used, kReadSize, kInfiniteMs);
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return done; });
  }
  unsigned long long bytes = 0;  // only the reactor's thread counts
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

unsigned long long StreamDownload(CReactor& reactor, int port) {
  Counter counter;
  {
    CRefObj<CSockStream> sock(new CSockStream(IBaseStream::connecting));
    CSSLStream* tls = StreamDecorator<CSSLStream>(sock);
    tls->SetHostName("localhost");
    tls->Handler(&counter);
    if (!CSockConnector::Connect(sock, "127.0.0.1", port, &reactor, 10000, kInfiniteMs, kInfiniteMs)) return 0;
    counter.Wait();
  }
  return counter.bytes;
}

unsigned long long BlockingDownload(int port) {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_net_init(&net);
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&conf);
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  unsigned long long total = 0;
  TlsTrustRef trust;
  TlsPeerAddress peer_address;  // "localhost" is a name: stays empty
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
      (trust = ConfigureTlsClient(&conf)) != nullptr) {
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_setup(&ssl, &conf) == 0 && SetTlsPeerName(&ssl, "localhost", &peer_address) == 0 &&
        mbedtls_net_connect(&net, "127.0.0.1", std::to_string(port).c_str(), MBEDTLS_NET_PROTO_TCP) == 0) {
      mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
      int r;
      while ((r = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ) {
      }
      if (r == 0 &&
          mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(kRequest), sizeof kRequest - 1) > 0) {
        static unsigned char buf[kReadSize];
        while ((r = mbedtls_ssl_read(&ssl, buf, sizeof buf)) > 0) total += static_cast<unsigned long long>(r);
      }
    }
  }
  mbedtls_net_free(&net);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return total;
}

void Measure() {
  Server server;
  if (!server.Start()) {
    throw CouldNotMeasure("cannot start openssl s_server");
  }
  SetExtraCaFile(server.dir + "/cert.pem");
  CReactor reactor;
  reactor.Run(1);

  unsigned long long stream_bytes = 0, blocking_bytes = 0;
  double stream_s = best_seconds([&] { stream_bytes = StreamDownload(reactor, server.port); });
  double blocking_s = best_seconds([&] { blocking_bytes = BlockingDownload(server.port); });
  reactor.Stop();

  if (stream_bytes < kFileBytes || blocking_bytes < kFileBytes) {
    throw CouldNotMeasure("short download: stream " + std::to_string(stream_bytes) + ", blocking " +
                          std::to_string(blocking_bytes) + " bytes");
  }
  double mib = static_cast<double>(kFileBytes) / (1 << 20);
  double stream_rate = mib / stream_s, blocking_rate = mib / blocking_s;
  std::printf("tls stream (reactor) %.0f MiB/s\n", stream_rate);
  std::printf("blocking mbed TLS    %.0f MiB/s\n", blocking_rate);
  PrintRatio("tls_stream_throughput", stream_rate / blocking_rate);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
