#include "support/p2p_server_tcp.h"

#include <vector>

#include "support/tcp_client.h"

namespace quorv::test {

P2PServerTcp::P2PServerTcp(bool tls, const TestCerts& certs, const std::string& reply, int index) {
  std::vector<std::string> args = {"--tcp-port", "0", "--tcp-reply", reply, "--tcp-index", std::to_string(index)};
  if (tls) args.insert(args.end(), {"--tcp-tls", certs.server_cert, certs.server_key});
  child_ = std::make_unique<ChildProcess>(python_peer("p2p_server.py", args));
  const std::string ports = child_->wait_for("TCP ");
  // An empty answer leaves address_ empty, so ok() reports false and control_ stays 0.
  if (ports.empty()) return;
  control_ = static_cast<unsigned short>(std::stoi(ports.substr(ports.find(' ') + 1)));
  address_ = "127.0.0.1:" + ports.substr(0, ports.find(' '));
}

std::string P2PServerTcp::Control(const std::string& line) {
  TcpClient control(control_);
  if (!control.Send(line + "\n")) return "";
  std::string reply = control.ReceiveUntil("\n");
  // Only the single trailing line feed is dropped; an empty result means the send failed or
  // nothing came back.
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

}  // namespace quorv::test
