// TestPluginManager: the host service's plugin manager as a test stand-in.
// RegisterClient records every stream handed to it (type, session, plugin)
// and, when it accepts, runs a plugin on a thread of its own over the stream:
// by default an echo plugin that writes back whatever it reads; a test may
// give another plugin body. Reads can be held (the plugin reads nothing until
// released), so the stream's input piles up.
// HookHttpRequest records the request's stream, path and head and answers
// `hook_answer`, or what `hook` answers when a test sets one.
// Header-only; a test using it links quorv_remote.
// Thread-safe: RegisterClient runs on the stream's delivering thread, plugins
// on their own threads, the test waits on its thread; one mutex guards the
// record. Stop (also run by the destructor) closes every registered stream
// and joins the plugin threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/reference.h"
#include "protocol/http/http_handler.h"
#include "remote/client/remote_client.h"

namespace quorv::test {

class TestPluginManager : public IPluginManagerRaw, public CReference {
 public:
  struct Registration {
    CRefObj<IPluginStreamRaw> stream;
    _PLUGIN_NETWORK_TYPE type;
    std::string session;
    std::string plugin;
  };
  // A request offered to the hook.
  struct Offer {
    std::string path;
    std::string head;  // the bytes handed with it
  };
  // A plugin: runs on its own thread until it returns.
  using Plugin = std::function<void(TestPluginManager&, IPluginStreamRaw*)>;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  ~TestPluginManager() override { Stop(); }

  // What RegisterClient answers (0 accepts) and runs for accepted streams.
  std::atomic<long> register_answer{0};
  bool hook_answer = false;
  // Decides hooked requests in place of hook_answer, on the stream's thread.
  std::function<bool(const CRequestHandler&, IBaseStream&, IBuffer*)> hook;
  void SetPlugin(Plugin plugin) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_plugin = std::move(plugin);
  }

  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session, const char* plugin,
                      unsigned long*) override {
    const long answer = register_answer.load();
    std::lock_guard<std::mutex> hold(m_lock);
    m_registrations.push_back({CRefObj<IPluginStreamRaw>(stream), type, session ? session : "", plugin ? plugin : ""});
    if (answer == 0 && !m_stopped) {
      Plugin body = m_plugin ? m_plugin : Plugin(&TestPluginManager::Echo);
      CRefObj<IPluginStreamRaw> held(stream);
      m_threads.emplace_back([this, body, held] { body(*this, held.get()); });
    }
    m_changed.notify_all();
    return answer;
  }

  bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_hooked.emplace_back(&stream);
      m_offers.push_back({request.Path(), data ? std::string(data->GetPointer(), data->GetSize()) : ""});
      m_changed.notify_all();
    }
    return hook ? hook(request, stream, data) : hook_answer;
  }

  std::vector<Registration> Registrations() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_registrations;
  }
  size_t Hooked() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_hooked.size();
  }
  std::vector<Offer> Offers() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_offers;
  }
  // Waits until `n` streams were registered; false on time-out.
  bool WaitRegistrations(size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return m_registrations.size() >= n; });
  }

  // Held, plugins that call WaitWhileHeld read nothing (the echo plugin
  // waits before each read).
  void HoldReads(bool held) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_held = held;
    }
    m_changed.notify_all();
  }
  // Waits while reads are held; false once the manager stops.
  bool WaitWhileHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return !m_held || m_stopped; });
    return !m_stopped;
  }

  // Closes every registered stream and joins the plugins.
  void Stop() {
    std::vector<std::thread> threads;
    std::vector<Registration> registrations;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stopped = true;
      threads.swap(m_threads);
      registrations = m_registrations;
    }
    m_changed.notify_all();
    for (auto& r : registrations) r.stream->Close();
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> hold(m_lock);
    m_registrations.clear();
    m_hooked.clear();
  }

  // Writes back everything it reads, until the stream ends.
  static void Echo(TestPluginManager& manager, IPluginStreamRaw* stream) {
    std::vector<char> buffer(65536);
    for (;;) {
      if (!manager.WaitWhileHeld()) return;
      unsigned long got = 0;
      if (stream->Read(buffer.data(), buffer.size(), &got, 0) != 0) {
        if (stream->IsClose()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      unsigned long done = 0;
      if (got && stream->Write(buffer.data(), got, &done, 0) != 0) return;
    }
  }
  // The same, reading in place (the stream must read in place).
  static void EchoInPlace(TestPluginManager& manager, IPluginStreamRaw* stream) {
    auto* reader = dynamic_cast<IPluginStreamReadInPlace*>(stream);
    if (!reader) return;
    for (;;) {
      if (!manager.WaitWhileHeld()) return;
      CRefObj<IBuffer> piece;
      if (reader->ReadInPlace(65536, &piece) != 0) {
        if (stream->IsClose()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      unsigned long done = 0;
      if (stream->Write(piece->GetPointer(), piece->GetSize(), &done, 0) != 0) return;
    }
  }

 private:
  std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  Plugin m_plugin;
  std::vector<Registration> m_registrations;
  std::vector<CRefObj<IBaseStream>> m_hooked;
  std::vector<Offer> m_offers;
  std::vector<std::thread> m_threads;
  bool m_held = false;
  bool m_stopped = false;
};

}  // namespace quorv::test
