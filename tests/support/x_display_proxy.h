// An X display in front of another that breaks its clients' connections
// where a test says (tests/support/x_display_proxy.py): for a client whose
// server goes away at a chosen request, or as soon as it is reached, with no
// race against a server's end; or that carries out their requests in bursts,
// as a busy server does. It listens in /tmp/.X11-unix, so a test runs it
// where /tmp is its own (run_in_net_namespace with MountServiceFolders).
// It also counts what each client sends (MIT-SHM requests among it), and can
// stand for another user's program that listens where a client looks for its
// display and records what it is told, or a server that never answers or
// stops answering at one kind of request; and
// change one kind of the server's answers, as a hostile server would.
// Header-only.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/other_user.h"

namespace quorv::test {

// What one connection's client sent through the proxy, as its SIGUSR1
// report gives it.
struct XProxyLink {
  int number = 0;          // k of the k-th connection accepted
  long received = 0;       // bytes from the client, its set-up included
  int requests = 0;        // requests passed on
  int shm = 0;             // MIT-SHM requests among them
  int shm_attach = 0;      // MIT-SHM Attach and AttachFd requests among them
  bool shm_known = false;  // the reply naming MIT-SHM's opcode was seen
};

class XDisplayProxy {
 public:
  // Listens as display :`number` and passes each client on to `server`
  // (":N"; empty: nothing behind it, each connection is closed as soon as it
  // is accepted; "record": nothing behind it, each connection read until its
  // set-up is in, then closed; "silent": nothing behind it, each connection
  // read and never answered; "deaf": no connection ever accepted). `options`: the script's "--cut-requests N" (a
  // connection is closed instead of passing on its request N + 1),
  // "--cut-key-bytes B" (closed right after the XTEST key event that brings
  // its key events' bytes to B), "--abstract 1" (also on the abstract
  // socket name) and "--hold-ms T" (requests passed on in bursts, each held
  // until T ms after the first of its burst: a busy server), "--rewrite
  // WHAT" (one kind of the server's answers changed, see the script),
  // "--rewrite-times N" (only the first N answers of that kind changed, the
  // later ones sound), "--stall-shm-attach 1" (nothing of the server's
  // reaches a client after its MIT-SHM attach) and "--stall-reply WHAT"
  // (nothing of the server's reaches a client from its reply to one kind of
  // request on, see the script). With `as` the proxy runs
  // from that copy as `uid`: a client takes it for a server of that uid's.
  XDisplayProxy(int number, const std::string& server, const std::vector<std::string>& options = {},
                const OtherUser* as = nullptr, uid_t uid = kOtherUid)
      : number_(number), child_(Command(number, server, options, as, uid)) {
    ready_ = child_.read_line() == "READY";
  }

  bool ok() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }

  // The connections accepted so far; -1 when the proxy does not answer.
  // Lines before the answer (cuts) are passed over.
  int Connections() {
    ::kill(child_.pid(), SIGUSR1);
    const std::string count = child_.wait_for("CONNECTIONS ");
    return count.empty() ? -1 : std::atoi(count.c_str());
  }

  // Each connection accepted so far, in order; empty when the proxy does
  // not answer (or accepted none). Lines before the report are passed over.
  std::vector<XProxyLink> Links() {
    ::kill(child_.pid(), SIGUSR1);
    std::vector<XProxyLink> links;
    for (;;) {
      const std::string line = child_.read_line();
      if (line.empty() || line.rfind("CONNECTIONS ", 0) == 0) return links;
      XProxyLink link;
      int known = 0;
      if (std::sscanf(line.c_str(), "LINK %d received=%ld requests=%d shm=%d shm_attach=%d shm_known=%d", &link.number,
                      &link.received, &link.requests, &link.shm, &link.shm_attach, &known) == 6) {
        link.shm_known = known != 0;
        links.push_back(link);
      }
    }
  }

  // The next connection broken: "<k> requests=<r> key_bytes=<b>"; empty when
  // none is within `timeout_ms`.
  std::string NextCut(int timeout_ms = kPeerWaitMs) { return child_.wait_for("CUT ", timeout_ms); }

  // The next answer --rewrite changed: "<k>", the connection's number;
  // empty when none is within `timeout_ms`. Lines before it are passed over.
  std::string NextRewrite(int timeout_ms = kPeerWaitMs) { return child_.wait_for("REWRITTEN ", timeout_ms); }

  // The next reply --stall-reply held back: "<k>", the connection's number;
  // empty when none is within `timeout_ms`. Lines before it are passed over.
  std::string NextStall(int timeout_ms = kPeerWaitMs) { return child_.wait_for("STALLED ", timeout_ms); }

  // Ends the proxy (SIGTERM: its socket file and lock file go with it).
  void Stop() { child_.stop(); }

 private:
  static std::vector<std::string> Command(int number, const std::string& server,
                                          const std::vector<std::string>& options, const OtherUser* as, uid_t uid) {
    // The script takes the display's number, "none" or "record".
    const std::string behind = server.empty() ? "none" : server[0] == ':' ? server.substr(1) : server;
    std::vector<std::string> args{std::to_string(number), behind};
    args.insert(args.end(), options.begin(), options.end());
    if (as) return as->PythonPeer("x_display_proxy.py", args, uid);
    std::vector<std::string> argv{QUORV_PYTHON, "-u", std::string(QUORV_PEERS_DIR) + "/../support/x_display_proxy.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  int number_;
  ChildProcess child_;
  bool ready_ = false;
};

}  // namespace quorv::test
