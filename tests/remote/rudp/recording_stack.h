// RecordingStack: a CUdpStack whose hooks record what happened, for tests.
// Hooks run on the stack's network thread (and OnSendOk of unreliable sends
// on the sender's); tests wait on the record with a bound. Received messages
// are kept as their length and SHA-256, and whole when small.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "remote/rudp/udp_stack.h"

namespace quorv::test {

inline std::string Sha256Hex(const void* data, size_t len) {
  unsigned char digest[32];
  mbedtls_sha256_ret(static_cast<const unsigned char*>(data), len, digest, 0);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The bytes rudp_peer.py's pattern(size, seed) makes.
inline std::string Pattern(size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i % 251) * 7 + size_t(seed)) & 0xFF);
  return out;
}

class RecordingStack : public CUdpStack {
 public:
  enum Kind { kConnect, kDisconnect, kRecv, kSendOk, kSendFailed, kForeign };
  struct Event {
    Kind kind = kConnect;
    SOCK_INDEX key;
    unsigned arg = 0;  // accepted, reason, id, code, port
    size_t len = 0;
    std::string sha;            // kRecv
    std::string data;           // kRecv up to 64 KiB, kForeign
    std::string ip;             // kForeign
    const char* buf = nullptr;  // kSendOk, kSendFailed
  };

  explicit RecordingStack(bool encrypt = true) {
    SetStreamMode(false);
    SetEncryption(encrypt);
  }
  ~RecordingStack() override { Close(); }

  // Opens on 127.0.0.1 (or `ip`) and answers the bound port (0 on failure).
  unsigned short OpenLocal(const char* ip = "127.0.0.1") {
    unsigned short port = 0;
    if (Open(port, ip) != 0) return 0;
    return GetLocalAddress().port();
  }

  // Called inside OnRecieve / OnSendOk, with the connection's mutex held.
  std::function<void(CSockItem*, const char*, int)> on_receive;
  std::function<void(CSockItem*, unsigned, const char*)> on_send_ok;
  // Called inside OnRecieveUnkownMsg: on the network thread, no connection's
  // mutex held (a test may hold the thread there).
  std::function<void(const char*, int)> on_foreign;

  void OnConnectOK(CSockItem* item, unsigned accepted) override { Add(Make(kConnect, item->index, accepted)); }
  void OnDisconnect(CSockItem* item, unsigned reason) override { Add(Make(kDisconnect, item->index, reason)); }
  void OnRecieve(CSockItem* item, const char* data, int len) override {
    Event e = Make(kRecv, item->index);
    e.len = size_t(len);
    e.sha = Sha256Hex(data, size_t(len));
    if (len <= 65536) e.data.assign(data, size_t(len));
    if (on_receive) on_receive(item, data, len);
    Add(std::move(e));
  }
  void OnSendOk(CSockItem* item, unsigned id, const char* buf) override {
    Event e = Make(kSendOk, item->index, id);
    e.buf = buf;
    Add(std::move(e));
    if (on_send_ok) on_send_ok(item, id, buf);
  }
  void OnSendFailed(CSockItem* item, unsigned id, const char* buf, unsigned code, unsigned) override {
    Event e = Make(kSendFailed, item->index, code);
    e.buf = buf;
    Add(std::move(e));
  }
  void OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int len) override {
    Event e = Make(kForeign, SOCK_INDEX{}, port);
    e.ip = ip;
    e.len = size_t(len);
    e.data.assign(data, size_t(len));
    Add(std::move(e));
    if (on_foreign) on_foreign(data, len);
  }

  int Count(Kind kind) const {
    std::lock_guard<std::mutex> g(lock_);
    return CountLocked(kind);
  }
  std::vector<Event> Events(Kind kind) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits until `n` events of `kind` are recorded; false after `ms`.
  bool WaitCount(Kind kind, int n, int ms = 20000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return CountLocked(kind) >= n; });
  }
  // The same for long transfers, whose length depends on the machine's load:
  // false only once `stall_ms` pass without a new event of `kind`.
  bool WaitCountWhileProgress(Kind kind, int n, int stall_ms) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      const int had = CountLocked(kind);
      if (had >= n) return true;
      if (!changed_.wait_for(g, std::chrono::milliseconds(stall_ms), [&] { return CountLocked(kind) > had; })) {
        return false;
      }
    }
  }

 private:
  static Event Make(Kind kind, const SOCK_INDEX& key, unsigned arg = 0) {
    Event e;
    e.kind = kind;
    e.key = key;
    e.arg = arg;
    return e;
  }
  int CountLocked(Kind kind) const {
    int c = 0;
    for (const Event& e : events_) c += e.kind == kind;
    return c;
  }
  void Add(Event e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  mutable std::mutex lock_;  // guards events_
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace quorv::test
