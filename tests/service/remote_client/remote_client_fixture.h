// What the remote client's tests share: a recording event listener, host
// information with a fixed XML, and a fixture with the stand-in web API and a
// client on a configuration file of its own, whose logons go nowhere until a
// test names a logon server.
// Header-only. Threading: the listener records on the client's threads under
// its own lock; the test waits on its thread. The plugins run on threads of
// their own (TestPluginManager's) until the fixture stops them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/http/http_handler.h"
#include "service/remote_client/remote_client.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/hostinfo/query_host_info.h"
#include "support/loopback_endpoint.h"
#include "support/ports.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/web_api_peer.h"

namespace quorv::test {

using Report = std::pair<unsigned long, unsigned long>;

// Host information with a fixed XML; counts its refreshes.
class FixedHostInfo : public QueryHostInfo {
 public:
  std::string GetXMLString() override { return "<host><name>lab</name></host>"; }
  int GenerateHostInfo() override { return ++generated, 0; }
  void AddnewAttributeWithKey(_ATTRTYPE, const char*, const char*, const char*) override {}
  std::atomic<int> generated{0};
};

// The listener as a recorder. When a test gives it `plugins`, every accepted
// stream is also handed to them: their echo plugin writes back the plugin
// data it reads, as the service's plugins answer a controller.
class RecordingListener : public IRemoteClient::IEventListener, public CReference {
 public:
  struct Accepted {
    IPluginStreamRaw* stream;
    _PLUGIN_NETWORK_TYPE type;
    std::string session, plugin;
  };

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  void OnStateChanged(unsigned long state, unsigned long error) override {
    bool probed = probe ? probe() : false;
    std::lock_guard<std::mutex> hold(m_lock);
    m_reports.emplace_back(state, error);
    m_probes.push_back(probed);
    m_changed.notify_all();
  }
  void OnAcceptStream(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                      const char* plugin) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_accepted.push_back({stream, type, session, plugin});
    }
    if (plugins) plugins->RegisterClient(stream, type, session, plugin, nullptr);
  }
  int OnQueryLogonType() override { return logon_type; }
  QueryHostInfo* QueryEmbedInfoInterface() override { return host_info; }
  bool HookHttpRequest(const CRequestHandler& request, IBaseStream&, IBuffer*) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_hooked.push_back(request.Path());
    return hook_answer;
  }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reports;
  }
  // Waits (bounded) until `n` reports arrived.
  bool WaitReports(size_t n, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_reports.size() >= n; });
  }
  // Waits (bounded) for the n-th report of `state`.
  bool WaitState(unsigned long state, int n = 1, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int seen = 0;
      for (const auto& r : m_reports) {
        if (r.first == state) ++seen;
      }
      return seen >= n;
    });
  }
  // What `probe` answered at each report.
  std::vector<bool> Probes() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_probes;
  }
  std::vector<Accepted> AcceptedStreams() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_accepted;
  }
  std::vector<std::string> Hooked() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_hooked;
  }

  int logon_type = 2;
  QueryHostInfo* host_info = nullptr;
  CRefObj<TestPluginManager> plugins;  // set before the client starts
  std::atomic<bool> hook_answer{false};
  // Asked at each report, on the reporting thread (set before reports come).
  std::function<bool()> probe;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  std::vector<bool> m_probes;
  std::vector<Accepted> m_accepted;
  std::vector<std::string> m_hooked;
};

inline std::string Param(const WebApiRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.params) {
    if (k == name) return v;
  }
  return "<absent>";
}

class RemoteClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    web_ = std::make_unique<WebApiPeer>(dir_.path());
    ASSERT_TRUE(web_->running());
    // Both uploads go to the built-in web-API host, the fast code to [base]
    // dvapi; the local-address test connection stays on this machine.
    SetBuiltinHost(BuiltinHost::kWebApi, web_->server());
    SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
    client_ = CRefObj<CRemoteClient>(new CRemoteClient(dir_.file("quorv.conf")));
    Set("dvapi", web_->server());
    // A logon server that refuses: a logon started by a test goes nowhere.
    Set("httpsserver", "127.0.0.1:" + std::to_string(quorv::test::free_tcp_port()));
    CConnectManager::Timings timings;
    timings.retry_ms = 600000;  // no retry within a test
    timings.net_watch_ms = 600000;
    client_->Manager().SetTimings(timings);
    client_->Endpoint().SetParams(quorv::test::LoopbackEndpointParams());
    listener_ = CRefObj<RecordingListener>(new RecordingListener);
    listener_->host_info = &host_info_;
  }

  void TearDown() override {
    // The plugins end (their streams closed) before the client that feeds them.
    if (listener_ && listener_->plugins) listener_->plugins->Stop();
    if (client_) {
      client_->Stop();
      client_ = nullptr;
    }
    SetBuiltinHost(BuiltinHost::kWebApi, "");
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  }

  void Set(const char* key, const std::string& value) {
    ASSERT_TRUE(SetConfigField(client_->Store().get(), "", key, value.c_str()));
  }
  std::string Get(const char* key) { return GetConfigField(client_->Store().get(), "", key); }

  // The manager's report of a state change, as its reactor would give it.
  void ReportState(int state, int error) {
    client_->Manager().OnStateChanged(RC_STATUS_BEGIN, static_cast<_RC_STATUS>(state), error);
  }

  // Requests to `path` the stand-in received: waits (bounded) until `want`
  // of them came, then takes in what follows within a short quiet spell.
  std::vector<WebApiRequest> Requests(const std::string& path, size_t want) {
    auto matching = [&] {
      std::vector<WebApiRequest> out;
      for (const auto& s : seen_) {
        if (s.path == path) out.push_back(s);
      }
      return out;
    };
    WebApiRequest r;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (matching().size() < want && std::chrono::steady_clock::now() < end) {
      if (web_->Next(&r, 1000)) seen_.push_back(r);
    }
    while (web_->Next(&r, 300)) seen_.push_back(r);
    return matching();
  }

  TempDir dir_;
  std::unique_ptr<WebApiPeer> web_;
  FixedHostInfo host_info_;
  CRefObj<CRemoteClient> client_;
  CRefObj<RecordingListener> listener_;
  std::vector<WebApiRequest> seen_;
};

}  // namespace quorv::test
