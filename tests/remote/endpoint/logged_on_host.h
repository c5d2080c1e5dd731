// LoggedOnHost: what the endpoint's tests stand on: a web-API stand-in for
// the fast code and status uploads, the stand-in logon server and a
// connection manager logged on to it with a stored account, over the store
// of a temp directory. `config` is written to the store's file before it is
// opened; a test may set `owner` (a TestConnectOwner of its own),
// `timings` and `logon_args` (the stand-in's settings) before Start. Start() answers false (with the reason in a gtest
// failure) when any part did not come up; the destructor stops the manager.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/connect_owner.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"

namespace quorv::test {

struct LoggedOnHost {
  TempDir dir;
  std::unique_ptr<WebApiPeer> web;
  std::unique_ptr<LogonServerPeer> logon;
  CRefObj<ConfigManagerRaw2> store;
  std::unique_ptr<TestConnectOwner> owner;
  CConnectManager::Timings timings = [] {
    CConnectManager::Timings t;
    t.retry_ms = 60000;
    t.connect_timeout_ms = 5000;
    return t;
  }();
  std::vector<std::string> logon_args;

  ~LoggedOnHost() {
    if (owner) owner->Stop();
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  }

  bool Start(const std::string& config = "") {
    web = std::make_unique<WebApiPeer>(dir.path());
    if (!web->running()) return Fail("web API stand-in");
    SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
    if (!config.empty()) std::ofstream(dir.file("quorv.conf")) << config;
    store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
    if (!store->set_value("", "dvapi", web->server().c_str()) || !store->set_value("", "user", "alice") ||
        !store->set_value("", "pass", "pw")) {
      return Fail("store");
    }
    if (!web->Script(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "123456789"],
                   ["password", "fpw"]]},
                  "/dorvanel/remote-info.update": {"code": "0", "datas": [["time", "1"]]}})")) {
      return Fail("web API script");
    }
    logon = std::make_unique<LogonServerPeer>(dir.file("server.crt"), dir.file("server.key"), logon_args);
    if (!logon->ok()) return Fail("logon server stand-in");
    store->set_value("", "httpsserver", ("localhost:" + std::to_string(logon->port())).c_str());
    if (!owner) owner = std::make_unique<TestConnectOwner>();
    owner->SetTimings(timings);
    if (!owner->Start()) return Fail("manager start");
    owner->SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
    if (!owner->Logon() || !owner->WaitForState(kLoged)) return Fail("logon");
    return true;
  }

 private:
  static bool Fail(const char* what) {
    ADD_FAILURE() << what << " did not come up";
    return false;
  }
};

}  // namespace quorv::test
