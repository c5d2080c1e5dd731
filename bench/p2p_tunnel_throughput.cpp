// 256 MiB from a sender through one relaying program to a reader: our
// forward tunnel against socat, in the same run.
//
// Our road: a P2P server (a second UDP wrapper) sends the logged-on host a
// forward-tunnel request; the host's acceptor connects to the forward
// server (this program, on a reactor of its own), which reads the "POST
// forward?" preamble and opens a virtual stream with our multiplexer. On it
// the controller logs on to a plugin with a session the host issued, waits
// for the logon result, then sends plugin-data messages of 64 KiB, four in
// flight. The host classifies the virtual stream, frames it as a plugin
// stream and registers it; the plugin, a thread of the host's process,
// reads with IPluginStreamRaw::Read.
// socat's road: a source thread of this program connects to socat and sends
// 64 KiB blocks; socat (-u, 64 KiB buffer) writes what it reads to its
// standard output, a pipe (1 MiB) that a reader thread of this program
// drains.
//
// Why the two compare: each road is one TCP connection on loopback from the
// sender to one relaying program (our host; socat), which hands the bytes
// to a reader that is not the network: the plugin through the plugin API
// in the host's process, socat's reader through a pipe, the nearest hand-off
// socat has to a consumer outside it. Both use 64 KiB sends. One clock for
// both: from the sender handing its first data byte to its connection (the
// controller's first plugin-data write; the source's first send) to the
// reader holding the last; set-up (our logon, the tunnel request and the
// plugin's registration; socat's start and connection) is outside both.
// Five alternating rounds; each road's best.
// Prints both rates, then "RATIO p2p_tunnel_throughput <socat time / ours>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/buffer/mem_alloctor.h"
#include "core/mux/multiplex_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "countdown.h"
#include "loopback_listen.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/p2p/p2p_accepter_handler.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "remote/wire_constants.h"

namespace {

const uint64_t kTotal = FullOrShort<uint64_t>(256ull << 20, 16ull << 20);
constexpr unsigned long kPiece = 64 << 10;
constexpr int kInFlight = 4;
const int kRounds = FullOrShort(5, 1);
constexpr unsigned long kLogonResultSize = 48;

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A 20-byte-head message: value at 4, total length at 8, type at 12.
std::string Message(uint32_t type, const std::string& body, uint32_t value) {
  return Le32(0) + Le32(value) + Le32(static_cast<uint32_t>(20 + body.size())) + Le32(type) + Le32(0) + body;
}

std::string Field(const std::string& text) {
  std::string f(64, '\0');
  f.replace(0, text.size(), text);
  return f;
}

// The controller's plugin logon in the new form: tag, total length, the
// code block (version 1, the text's length, the text).
std::string PluginLogon(const std::string& session) {
  const std::string text = "Host:ZKSRC://bench/desktop\nSession:" + session + "\n";
  const uint16_t code_head[2] = {1, static_cast<uint16_t>(text.size())};
  const std::string code = std::string(reinterpret_cast<const char*>(code_head), 4) + text;
  std::string message(40, '\0');
  std::memcpy(&message[0], "remt", 4);
  const uint32_t total = static_cast<uint32_t>(40 + code.size());
  const uint32_t code_length = static_cast<uint32_t>(code.size());
  std::memcpy(&message[8], &total, 4);
  std::memcpy(&message[32], &code_length, 4);
  return message + code;
}

// The P2P server: answers nothing, asks every host that connects for one
// plain tunnel to the forward server.
class P2PServer : public CUDPLibWrapper {
 public:
  explicit P2PServer(std::string request) : m_request(std::move(request)) {}
  void OnAccept(CRefObj<CUDPLibStream> stream) override {
    CRefObj<IBuffer> bytes = cpy2buf(m_request.data(), static_cast<unsigned long>(m_request.size()));
    stream->Write(bytes.get(), bytes->GetSize(), kInfiniteMs);
  }

 private:
  const std::string m_request;
};

// Registers every stream; the benchmark's thread is the plugin.
class BenchManager : public IPluginManagerRaw, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE, const char*, const char*,
                      unsigned long*) override {
    m_stream = stream;
    registered.Finish();
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler&, IBaseStream&, IBuffer*) override { return false; }
  CRefObj<IPluginStreamRaw> Stream() const { return m_stream; }
  Countdown registered;

 private:
  CRefObj<IPluginStreamRaw> m_stream;  // written before registered finishes
};

// The controller on its virtual stream: the head line and the logon, then,
// once the result is in, kTotal bytes of plugin-data messages, kInFlight
// writes at a time, pausing as a peer does from the host's report that its
// unread data piled up to the report that they are all read. Stores the
// steady-clock time of its first data write in *first_write (which outlives
// the stream).
class Controller : public IBaseStream::IBaseHandler {
 public:
  Controller(IBaseStream& s, std::string session, std::atomic<int64_t>* first_write)
      : m_s(s), m_session(std::move(session)), m_firstWrite(first_write) {
    std::string head = Message(quorv::kPluginMsgData, Le32(kPiece), 0x1040);
    head.replace(8, 4, Le32(static_cast<uint32_t>(head.size() + kPiece)));  // the total counts the data
    m_piece = g_pMemAlloctor->GetFreeBuffer(head.size() + kPiece);
    std::memcpy(m_piece->GetPointer(), head.data(), head.size());
    std::memset(static_cast<char*>(m_piece->GetPointer()) + head.size(), 'p', kPiece);
    m_piece->SetSize(head.size() + kPiece);
  }
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long n) override {
    if (type == IBaseStream::client_connect) {
      const std::string hello = "POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" + PluginLogon(m_session);
      CRefObj<IBuffer> bytes = cpy2buf(hello.data(), static_cast<unsigned long>(hello.size()));
      m_s.Write(bytes.get(), bytes->GetSize(), kInfiniteMs);
      m_s.Read(nullptr, kPiece, kInfiniteMs);
    } else if (type == IBaseStream::read_tranf && buffer && n <= buffer->GetSize()) {
      OnBytes(buffer->GetPointer() + buffer->GetSize() - n, n);
    } else if (type == IBaseStream::read_completed) {
      m_s.Read(nullptr, kPiece, kInfiniteMs);
    } else if (type == IBaseStream::write_completed && m_sending) {
      --m_inFlight;
      Pump();
    }
    return true;
  }

 private:
  // Messages from the host: the logon result (a plugin-data message) starts
  // the sending; a rate report pauses or resumes it.
  void OnBytes(const char* data, unsigned long n) {
    m_pending.append(data, n);
    size_t at = 0;
    while (m_pending.size() - at >= 20) {
      uint32_t total, type;
      std::memcpy(&total, m_pending.data() + at + 8, 4);
      std::memcpy(&type, m_pending.data() + at + 12, 4);
      if (total < 20 || m_pending.size() - at < total) break;
      type &= 0xFFFFFF;
      if (type == quorv::kPluginMsgData && !m_sending) {
        m_sending = true;
        m_firstWrite->store(std::chrono::steady_clock::now().time_since_epoch().count());
        Pump();
      } else if (type == quorv::kPluginMsgRateResponse) {
        // The host reports when its unread data pass the pause mark and
        // again once they are all read: the reports alternate.
        m_paused = !m_paused;
        Pump();
      }
      at += total;
    }
    m_pending.erase(0, at);
  }
  void Pump() {
    while (m_sending && !m_paused && m_inFlight < kInFlight && m_sent < kTotal) {
      m_sent += kPiece;
      ++m_inFlight;
      m_s.Write(m_piece.get(), m_piece->GetSize(), kInfiniteMs);
    }
  }

  IBaseStream& m_s;
  const std::string m_session;
  std::atomic<int64_t>* const m_firstWrite;
  CRefObj<IBuffer> m_piece;
  // The stream's thread only.
  std::string m_pending;
  bool m_sending = false;
  bool m_paused = false;
  int m_inFlight = 0;
  uint64_t m_sent = 0;  // data bytes handed to the stream
};

struct ControllerHook : IBaseStream::IInitHook {
  std::string session;
  std::atomic<int64_t>* first_write = nullptr;
  void OnInitialize(IBaseStream* s) override { StreamDecorator<Controller>(s, session, first_write); }
};

// The forward server's end of the tunnel: reads the preamble, then opens
// one virtual stream toward the host with our multiplexer.
class ForwardServer : public IBaseStream::IBaseHandler {
 public:
  ForwardServer(IBaseStream& s, std::string session, std::atomic<int64_t>* first_write)
      : m_s(s), m_session(std::move(session)), m_firstWrite(first_write) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long) override {
    if (type == IBaseStream::client_connect) {
      m_s.Read(nullptr, 1, kInfiniteMs);
    } else if (type == IBaseStream::read_completed && buffer) {
      m_preamble.append(static_cast<const char*>(buffer->GetPointer()), buffer->GetSize());
      if (m_preamble.size() < 4 || m_preamble.compare(m_preamble.size() - 4, 4, "\r\n\r\n") != 0) {
        m_s.Read(nullptr, 1, kInfiniteMs);
        return true;
      }
      CMultiplexHandler* mux = StreamDecorator<CMultiplexHandler>(stream);
      ControllerHook hook;
      hook.session = m_session;
      hook.first_write = m_firstWrite;
      IBaseStream* tunnel = nullptr;
      mux->Connect(&tunnel, &hook);
      if (tunnel) tunnel->Release();
      mux->Handle(stream, IBaseStream::client_connect, nullptr, 0);
    }
    return true;
  }

 private:
  IBaseStream& m_s;
  const std::string m_session;
  std::atomic<int64_t>* const m_firstWrite;
  std::string m_preamble;  // the stream's thread only
};

class ForwardAcceptor : public CSockAcceptor {
 public:
  ForwardAcceptor(std::string session, std::atomic<int64_t>* first_write)
      : m_session(std::move(session)), m_firstWrite(first_write) {}
  bool OnAccept(CRefObj<CSockStream> s) override {
    StreamDecorator<ForwardServer>(s.get(), m_session, m_firstWrite);
    return CSockAcceptor::OnAccept(s);
  }

 private:
  const std::string m_session;
  std::atomic<int64_t>* const m_firstWrite;
};

// Answers seconds from the controller's first data write to the plugin's
// last byte, or a negative number when the bytes did not all arrive.
double Ours() {
  std::atomic<int64_t> first_write{0};
  CReactor host_reactor, forward_reactor;
  host_reactor.Run(1);
  forward_reactor.Run(1);
  CRefObj<BenchManager> manager(new BenchManager);
  auto sessions = std::make_shared<CControllerSessions>();
  CRemtCtrlClient endpoint(nullptr);
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
  endpoint.SetSessions(sessions);
  endpoint.SetAcceptDeadline(&host_reactor, 60000);

  ForwardAcceptor forward(sessions->Issue("127.0.0.1"), &first_write);
  forward.StartListen("127.0.0.1", 0, &forward_reactor);
  const std::string request =
      Message(0xF01000, Field(forward.GetAddress()) + Field("bench=1") + Field("127.0.0.1:1") + Field(""), 0);
  P2PServer server(request);
  server.StartListen("127.0.0.1:0", nullptr, false);
  CUDPLibWrapper host_udp;
  host_udp.StartListen("127.0.0.1:0", nullptr, false);

  const std::string server_text = "127.0.0.1:" + std::to_string(server.GetUdpPort());
  CUDPLibStream::StreamType type;
  type.type = IBaseStream::connecting;
  CRefObj<CUDPLibStream> stream(new CUDPLibStream(type));
  P2PAccepterHandler* handler = P2PAccepterHandler::Decorate(stream.get(), host_udp, 0, server_text, "bench");
  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(false));
  acceptor->Initialize(&endpoint, &host_reactor);
  handler->AcceptorTCPHandler(acceptor.get());
  host_udp.Connect(stream, server_text.c_str(), 0, nullptr, 10000);

  manager->registered.Wait();
  CRefObj<IPluginStreamRaw> plugin = manager->Stream();
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  while (got < kTotal) {
    unsigned long n = 0;
    const unsigned long rc = plugin->Read(buf.data(), static_cast<unsigned long>(buf.size()), &n, 0);
    if (rc != 0 || n == 0) break;
    got += n;
  }
  const int64_t end_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  const double seconds = static_cast<double>(end_ns - first_write.load()) / 1e9;
  plugin->Close();
  plugin = nullptr;
  stream->Disconnect(0);
  forward.Stop();
  host_udp.Stop();
  server.Stop();
  host_reactor.Stop();
  forward_reactor.Stop();
  return got == kTotal && first_write.load() != 0 ? seconds : -1;
}

// socat's road: a source thread connects to socat and sends kTotal bytes;
// socat writes them to a pipe this thread reads. Answers seconds from the
// source's first send to the last byte read, a negative number when short.
double Socat() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw CouldNotMeasure("no pipe for socat's output");
  fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
  int port = 0;
  close(Listen(&port));  // a port that was free a moment ago
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    execlp("socat", "socat", "-u", "-b65536", listen.c_str(), "STDOUT", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::atomic<int64_t> first_send{0};
  std::thread source([port, &first_send] {
    const int fd = ConnectTo(port);
    if (fd < 0) return;
    std::vector<char> block(kPiece, 's');
    first_send = std::chrono::steady_clock::now().time_since_epoch().count();
    uint64_t sent = 0;
    while (sent < kTotal) {
      const ssize_t n = send(fd, block.data(), std::min<uint64_t>(block.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    close(fd);
  });
  std::vector<char> block(1 << 20);
  uint64_t got = 0;
  while (got < kTotal) {
    const ssize_t n = read(pipe_fds[0], block.data(), block.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  const int64_t end_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  source.join();
  close(pipe_fds[0]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw CouldNotMeasure("socat did not start");
  return got == kTotal && first_send.load() != 0 ? static_cast<double>(end_ns - first_send.load()) / 1e9 : -1;
}

void Measure() {
  signal(SIGPIPE, SIG_IGN);
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double o = Ours(), t = Socat();
    if (o < 0 || t < 0) {
      throw CouldNotMeasure(std::string("short transfer (ours ") + (o < 0 ? "short" : "whole") + ", socat " +
                            (t < 0 ? "short" : "whole") + ")");
    }
    ours = std::min(ours, o);
    theirs = std::min(theirs, t);
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("p2p tunnel: %.0f MiB/s\n", mib / ours);
  std::printf("socat:      %.0f MiB/s\n", mib / theirs);
  PrintRatio("p2p_tunnel_throughput", theirs / ours);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
