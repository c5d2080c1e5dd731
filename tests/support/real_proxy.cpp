/*
 * Starts real proxy programs for tests. Each factory takes a free loopback port, writes whatever
 * configuration its program needs and passes the command line to the private constructor. The
 * constructor leaves ok_ false when the program is not installed. Otherwise it counts the proxy as
 * ready only once its port accepts a TCP connection.
 */
#include "support/real_proxy.h"

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace quorv::test {

namespace {

// A loaded machine may take long to start a program.
constexpr int kStartTimeoutMs = 60000;

}  // namespace

RealProxy::RealProxy(const std::vector<std::string>& argv, int port) : port_(port) {
  // A missing program leaves child_ null and ok_ false, so callers can skip rather than hang.
  if (!have_program(argv[0])) return;
  child_.reset(new ChildProcess(argv));
  // A running child is not enough: its port must answer within kStartTimeoutMs before tests may
  // connect.
  ok_ = child_->running() && wait_for_port(static_cast<unsigned short>(port), kStartTimeoutMs);
}

RealProxy RealProxy::Tinyproxy(const std::string& dir, const std::string& user, const std::string& password) {
  int port = free_tcp_port();
  // The port is part of the configuration and log file names, so several proxies can share one
  // dir.
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  std::string text = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogFile \"" + dir +
                     "/tinyproxy-" + std::to_string(port) + ".log\"\n";
  // With a user given, tinyproxy requires Basic authorisation with these credentials; with an
  // empty user, no login is asked.
  if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
  write_file(conf, text);
  return RealProxy({"tinyproxy", "-d", "-c", conf}, port);
}

RealProxy RealProxy::Microsocks(const std::string& user, const std::string& password) {
  int port = free_tcp_port();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  // -u and -P make microsocks require this user and password.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return RealProxy(argv, port);
}

RealProxy RealProxy::Dante(const std::string& dir) {
  int port = free_tcp_port();
  std::string base = dir + "/danted-" + std::to_string(port);
  write_file(base + ".conf", "logoutput: " + base + ".log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                 "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n");
  // The pid file sits beside the configuration and is also named per port.
  return RealProxy({"danted", "-f", base + ".conf", "-p", base + ".pid"}, port);
}

}  // namespace quorv::test
