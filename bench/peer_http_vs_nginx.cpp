// Accept to answer on the host's remote-control listener: "/query_status"
// requests through the endpoint's client-type decision, the host event
// listener's hook and the status page, one connection per request, from one
// client loop for 2 s; against nginx serving a 7-byte file to the same loop
// in the same run. Each request is HTTP/1.0, so both servers close after the
// answer and the loop reads to the end.
// Prints both rates, then "RATIO peer_http_vs_nginx <host rate / nginx rate>".
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_result.h"
#include "core/reactor/reactor.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/listener/mac_client_event_listener.h"
#include "session/logon/connect_manager.h"
#include "support/decider_acceptor.h"
#include "support/listener_plugin_manager.h"
#include "support/nginx_server.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

namespace {

const double kSeconds = FullOrShort(2.0, 0.3);

// Requests answered per second, or -1 when an answer is not what `expect`
// ends with.
double Rate(unsigned short port, const std::string& path, const std::string& expect) {
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(kSeconds);
  long answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    quorv::test::TcpClient client(port);
    if (!client.Send(request)) return -1;
    const std::string answer = client.Receive(1 << 16, 5000);  // to the server's close
    if (answer.size() < expect.size() || answer.compare(answer.size() - expect.size(), expect.size(), expect) != 0) {
      std::fprintf(stderr, "unexpected answer from port %u: %s\n", port, answer.c_str());
      return -1;
    }
    ++answered;
  }
  return answered / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Measure() {
  quorv::test::TempDir dir;
  quorv::test::NginxOptions options;
  options.dir = dir.file("nginx");
  ::mkdir(options.dir.c_str(), 0755);
  quorv::test::NginxServer nginx(options);
  if (!nginx.started()) {
    throw CouldNotMeasure("nginx did not start");
  }
  quorv::test::write_file(nginx.docroot() + "/status", "timeout");

  quorv::test::write_file(dir.file("quorvad.conf"), "[base]\npassword=bench\n");
  CRefObj<CMacClientEventListener> listener(new CMacClientEventListener("", dir.file("quorvad.conf").c_str()));
  CConnectManager connect_manager;
  CReactor reactor;
  CRemtCtrlClient endpoint(&connect_manager);
  listener->SetSessions(endpoint.Sessions());
  listener->SetReactor(&reactor);
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(new quorv::test::ListenerPluginManager(listener.get())));
  endpoint.SetAcceptDeadline(&reactor, 20000);
  quorv::test::DeciderAcceptor acceptor(&endpoint);
  if (!reactor.Run(1) || !acceptor.StartListen("127.0.0.1", 0, &reactor)) {
    throw CouldNotMeasure("the host's listener did not start");
  }

  const double host = Rate(acceptor.Port(), "/query_status", "\r\n\r\ntimeout");
  const double web = Rate(nginx.port(), "/status", "\r\n\r\ntimeout");
  acceptor.Stop();
  reactor.Stop();
  if (host <= 0 || web <= 0) throw CouldNotMeasure("a server gave an unexpected answer");
  std::printf("host listener: %.0f requests/s, nginx: %.0f requests/s (a connection each)\n", host, web);
  PrintRatio("peer_http_vs_nginx", host / web, 2);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
