// FakeLogonOwner: an owner for the logon and on-line channel handlers that
// records what they tell it, and, when asked, opens the on-line channel on a
// completed logon the way the connection manager does (a tunnel of the
// handler's multiplexer behind a passive keep-alive decorator, with an
// on-line handler above it), with its time-outs set by the test.
// Header-only; a test using it links quorv_session.
// Thread-safe: the handlers call it on reactor threads while the test thread
// waits on it; the record is guarded by one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/keep_alive_handler.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/logon_handler.h"
#include "session/logon/logon_owner.h"
#include "session/logon/online_handler.h"
#include "session/wire_constants.h"

namespace quorv::test {

// The 40-byte keep-alive message: a head of type 0x11111 whose body is a
// second, zeroed head.
inline CRefObj<IBuffer> KeepAliveMessage() {
  VelkMsgPackage<_VELK_MSG_HEAD> msg(g_pMemAlloctor.get(), quorv::kMsgKeepAlive, 0, 0, quorv::kVelkMsgValue);
  return msg.Buffer();
}

class FakeLogonOwner : public ILogonOwner {
 public:
  // What a logon handler looked like when it reported.
  struct Report {
    std::string what;  // "logon", "disconnect", "online", "info"
    uint32_t result = 0;
    uint32_t public_address = 0;
    uint16_t response_value = 0;
    bool had_connected = false;
  };

  // Set before the handlers run.
  ITimer* logon_timer = nullptr;
  unsigned long login_timeout_ms = quorv::kLoginTimeoutMs;
  bool open_online = false;  // OnLogon opens the on-line channel
  ITimer* keep_alive_timer = nullptr;
  unsigned long keep_alive_ms = 120000;
  CRefObj<IConfigManagerRaw> store;

  ~FakeLogonOwner() override { Drop(); }

  // Releases the on-line channel (and with it the logon connection it holds).
  void Drop() {
    CRefObj<COnlineHandler> online;
    CRefObj<IBaseStream> tunnel;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      online = std::move(m_online);
      tunnel = std::move(m_tunnel);
    }
  }

  void set_host_id(const std::string& id) override { Set(host_id, id); }
  void set_vpn_server(const std::string& server) override { Set(vpn_server, server); }
  void set_p2p_server_address(const std::string& list) override { Set(p2p_server_address, list); }
  void set_p2p_sid(const std::string& sid) override { Set(p2p_sid, sid); }

  void OnLogon(CLogonHandler* handler) override {
    if (open_online && handler->Multiplexer()) OpenOnline(handler);
    Add("logon", handler);
  }
  void OnDisconnect(CLogonHandler* handler) override { Add("disconnect", handler); }
  void OnOnline(COnlineHandler*) override { Add("online", nullptr); }
  void OnInfoUpdate() override { Add("info", nullptr); }
  ITimer* LogonTimer() override { return logon_timer; }
  unsigned long LoginTimeoutMs() const override { return login_timeout_ms; }
  CRefObj<IConfigManagerRaw> ConfigStore() override { return store; }

  // The on-line handler of the last logon (null before).
  CRefObj<COnlineHandler> Online() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_online;
  }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reports;
  }
  int CountOf(const std::string& what) {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (const auto& r : m_reports) n += r.what == what;
    return n;
  }
  // Waits until `what` was reported `n` times; false on time-out.
  bool WaitFor(const std::string& what, int n = 1, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      int count = 0;
      for (const auto& r : m_reports) count += r.what == what;
      return count >= n;
    });
  }
  // The last report of `what`; a blank one when there is none.
  Report Last(const std::string& what) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_reports.rbegin(); it != m_reports.rend(); ++it) {
      if (it->what == what) return *it;
    }
    return Report();
  }

  // A value handed over, and whether it was (guarded: read them through Get).
  struct Value {
    bool set = false;
    std::string text;
  };
  Value host_id, vpn_server, p2p_server_address, p2p_sid;
  Value Get(const Value& v) {
    std::lock_guard<std::mutex> hold(m_lock);
    return v;
  }

 private:
  void Set(Value& v, const std::string& text) {
    std::lock_guard<std::mutex> hold(m_lock);
    v.set = true;
    v.text = text;
  }

  void Add(const std::string& what, CLogonHandler* handler) {
    Report r;
    r.what = what;
    if (handler) {
      r.result = handler->Result();
      r.public_address = handler->PublicAddress();
      r.response_value = handler->ResponseValue();
      r.had_connected = handler->HadConnected();
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_reports.push_back(r);
    }
    m_changed.notify_all();
  }

  void OpenOnline(CLogonHandler* handler) {
    struct Hook : IBaseStream::IInitHook {
      FakeLogonOwner* owner;
      CLogonHandler* logon;
      COnlineHandler* online = nullptr;
      void OnInitialize(IBaseStream* tunnel) override {
        CPassiveKeepAliveHandler* keep_alive = StreamDecorator<CPassiveKeepAliveHandler>(tunnel);
        keep_alive->SetTimer(owner->keep_alive_timer, owner->keep_alive_ms, KeepAliveMessage().get());
        online = COnlineHandler::Decorate(keep_alive, owner, logon, true);
      }
    } hook;
    hook.owner = this;
    hook.logon = handler;
    IBaseStream* raw = nullptr;
    const bool opened = handler->Multiplexer()->Connect(&raw, &hook);
    CRefObj<IBaseStream> tunnel(raw);
    if (raw) raw->Release();  // `tunnel` holds it; on a refusal nothing stays
    if (!opened) return;
    std::lock_guard<std::mutex> hold(m_lock);
    m_tunnel = tunnel;
    m_online = hook.online;
  }

  std::mutex m_lock;  // guards everything below and the Values above
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  CRefObj<IBaseStream> m_tunnel;
  CRefObj<COnlineHandler> m_online;
};

}  // namespace quorv::test
