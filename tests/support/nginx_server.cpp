/*
 * Writes an nginx configuration into the caller's directory, starts nginx on it as a child
 * process, waits for its ports, and later reads the access log back for tests. The constructor
 * settles the ports before it writes the location blocks, because the @HTTP_PORT@ substitution
 * needs the chosen plain port. The ChildProcess held in process_ owns the server's process.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quorv::test {

NginxServer::NginxServer(const NginxOptions& o) : dir_(o.dir) {
  ::mkdir(docroot().c_str(), 0755);
  ::mkdir((dir_ + "/tmp").c_str(), 0755);
  // free_tcp_port is consulted only when the caller gave no port.
  port_ = o.port != 0 ? o.port : static_cast<unsigned short>(free_tcp_port());
  std::ostringstream conf;
  // "daemon off" and "master_process off" keep nginx as the single foreground process the
  // ChildProcess tracks, so pid() is the server itself. The logs, pid file and temp paths all
  // point into dir_.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "error_log " << dir_ << "/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  log_format conn '$connection $connection_requests $request_method $request_uri $status "
          "$http_host|$http_user_agent|$content_type|$content_length|$http_cookie';\n"
       << "  access_log " << dir_ << "/access.log conn;\n"
       << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
       << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
       << "  keepalive_timeout " << o.keepalive_timeout_s << ";\n"
       << "  keepalive_requests 100000;\n"
       << "  default_type text/plain;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n";
  if (!o.cert.empty()) {
    // The TLS port is chosen only when a certificate is given; otherwise tls_port_ stays 0 and the
    // start check below skips it.
    tls_port_ = o.tls_port != 0 ? o.tls_port : static_cast<unsigned short>(free_tcp_port());
    conf << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
         << "    ssl_certificate " << o.cert << ";\n"
         << "    ssl_certificate_key " << o.key << ";\n";
  }
  std::string locations = o.locations;
  // Example: with port_ 8123 each "@HTTP_PORT@" becomes "8123". 11 is the marker's length, and the
  // search restarts from the beginning because the replacement contains no marker.
  for (size_t at; (at = locations.find("@HTTP_PORT@")) != std::string::npos;) {
    locations.replace(at, 11, std::to_string(port_));
  }
  conf << "    server_name localhost;\n"
       << "    root " << docroot() << ";\n"
       << locations << "\n"
       << "  }\n}\n";
  write_file(dir_ + "/nginx.conf", conf.str());
  // The start counts as successful only when the process is running and every listening port
  // accepts connections within 60 s each.
  process_.reset(new ChildProcess({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}));
  // A loaded machine may take seconds to start it.
  started_ = process_->running() && wait_for_port(port_, 60000) && (tls_port_ == 0 || wait_for_port(tls_port_, 60000));
}

NginxServer::~NginxServer() { process_.reset(); }

std::vector<std::string> NginxServer::access_log() const {
  // nginx writes a line when the request ends; it has been written before
  // the client saw the end of the answer only for most requests, so wait
  // briefly for the file to settle.
  std::vector<std::string> lines;
  std::string last;
  // The log counts as settled when two non-empty reads 20 ms apart match. After 50 reads (about 1
  // s) the last read is used as it is.
  for (int i = 0; i < 50; ++i) {
    std::string text = read_file(dir_ + "/access.log");
    if (!text.empty() && text == last) break;
    last = text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream in(last);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorv::test
