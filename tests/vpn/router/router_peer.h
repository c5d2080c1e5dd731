// The stand-in router (tests/peers/vpn_router.py) for the router connection's
// tests: started with test certificates, a member table and a control FIFO;
// Command writes one control line and waits for its answer; events come
// on its standard output. Members are remote 1000 + N with key KeyOf(N), client N.
// Header-only; one test thread uses a peer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_certs.h"
#include "vpn/webapi/vpn_records.h"

namespace quorv::test {

inline void KeyOf(uint32_t client, unsigned char key[16]) {
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(client * 16 + i);
}

inline std::string KeyHex(uint32_t client) {
  unsigned char key[16];
  KeyOf(client, key);
  std::string out;
  char two[3];
  for (unsigned char c : key) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

class RouterPeer {
 public:
  // `prefix` is put before the interpreter (e.g. "ip netns exec <ns>").
  RouterPeer(const std::string& dir, const TestCerts& certs, const std::string& listen,
             const std::vector<uint32_t>& clients, const std::vector<int>& groups,
             const std::vector<std::string>& prefix = {}, const std::vector<std::string>& key_hex = {})
      : fifo_(dir + "/router.ctl") {
    ::mkfifo(fifo_.c_str(), 0600);
    std::vector<std::string> args = {"--listen", listen,           "--cert",    certs.server_cert,
                                     "--key",    certs.server_key, "--control", fifo_};
    for (size_t i = 0; i < clients.size(); ++i) {
      const uint32_t c = clients[i];
      // A member's key is KeyOf(N) unless `key_hex` names its own.
      const std::string key = i < key_hex.size() ? key_hex[i] : KeyHex(c);
      args.push_back("--member");
      args.push_back(std::to_string(1000 + c) + ":" + key + ":" + std::to_string(c));
    }
    for (int g : groups) {
      args.push_back("--group");
      args.push_back(std::to_string(g));
    }
    std::vector<std::string> argv = prefix;
    for (const std::string& a : python_peer("vpn_router.py", args)) argv.push_back(a);
    child_ = std::make_unique<ChildProcess>(argv);
    port_ = std::atoi(child_->wait_for("READY ").c_str());
  }

  int port() const { return port_; }
  ChildProcess& out() { return *child_; }

  // Writes one control line and waits for its answer (the rest of the
  // "OK" line; lines before it are skipped).
  std::string Command(const std::string& line) {
    int fd = ::open(fifo_.c_str(), O_WRONLY);
    if (fd < 0) return "";
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    return child_->wait_for("OK");
  }

  // The identity of member N dialling this router at `host`.
  VpnClientSession Session(uint32_t client, const std::string& host) const {
    VpnClientSession s;
    s.id = 1000 + client;
    KeyOf(client, s.key);
    unsigned char mac[6] = {2,
                            0,
                            static_cast<unsigned char>(client),
                            static_cast<unsigned char>(client >> 8),
                            static_cast<unsigned char>(client >> 16),
                            static_cast<unsigned char>(client >> 24)};
    s.mac = _MACADDR(mac);
    s.server = host + ":" + std::to_string(port_);
    return s;
  }

 private:
  std::string fifo_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace quorv::test
