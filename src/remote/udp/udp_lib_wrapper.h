// CUDPLibWrapper: the reliable-UDP stack of the remote-control side made
// into a source of streams. It listens on one UDP port, gives every
// connection a CUDPLibStream keyed by its SOCK_INDEX, connects streams to
// peers, punches holes toward peers with the "rtun" hello and sends forward
// handshakes to relay servers, each stopped by the peer's answer.
//
// Threading: the stack's thread ("UdpStack") runs every hook; the
// operations may be called from any thread. m_streamLock guards the stream
// map and the listening flag; m_punchLock the punch and handshake maps; no
// code holds both. Hooks run under the connection's mutex and take these
// locks and the streams' locks, so neither the wrapper nor a stream calls
// the engine while holding its own lock. Connect enters its stream from
// inside SendConnectMsg, under the new connection's mutex like a hook.
// Streams are called outside m_streamLock, with a reference held.
// Stopping a punch or handshake thread ends its pause at once: no hook and
// no operation sits out a pause.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "remote/rudp/udp_stack.h"
#include "remote/udp/forward_handshake.h"
#include "remote/udp/hole_punch_thread.h"
#include "remote/udp/p2p_stune_msg.h"
#include "remote/udp/udp_lib_send_wrapper.h"
#include "remote/udp/udp_lib_stream.h"

// The tracker argument of the wrapper's operations: a placeholder type,
// never used.
struct NULL_TASKTRACKET {};

namespace quorv::udp {

// Pauses and caps of the wrapper, with the values it ships with. Tests
// shorten or lengthen them.
struct UdpWrapperParams {
  unsigned punch_send_pause_ms = 10;                   // after the datagrams of a punch round
  unsigned punch_round_pause_ms = 250;                 // before the next punch round
  unsigned handshake_pause_ms = 500;                   // between forward handshakes
  uint32_t keepalive_ms = 10000;                       // the stack's keep-alive interval once listening
  uint64_t max_unread_bytes = kDefaultMaxUnreadBytes;  // per stream
};

}  // namespace quorv::udp

class CUDPLibWrapper : public CUdpStack, public IUDPLibSendWrapper {
 public:
  explicit CUDPLibWrapper(const quorv::udp::UdpWrapperParams& params = quorv::udp::UdpWrapperParams());

  // Stack hooks (network thread).
  void OnConnectOK(CSockItem* item, unsigned accepted) override;
  void OnDisconnect(CSockItem* item, unsigned reason) override;
  void OnRecieve(CSockItem* item, const char* data, int len) override;
  void OnSendOk(CSockItem* item, unsigned id, const char* buf) override;
  void OnSendFailed(CSockItem* item, unsigned id, const char* buf, unsigned code, unsigned) override;
  void OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int len) override;

  // Stops and joins every punch and handshake thread, closes the stack and
  // detaches the streams it still holds from itself.
  ~CUDPLibWrapper() override;

  // Opens the stack on addr ("ip:port"; "0.0.0.0" any address, port 0 one
  // the stack picks) with encryption allowed or not. True at once when
  // already listening; false when the stack cannot be opened.
  virtual bool StartListen(const char* addr = "0.0.0.0:0", NULL_TASKTRACKET* tracker = nullptr, bool encrypt = true);
  // Stop, then StartListen on addr with the same encryption switch.
  virtual bool Reset(const char* addr);
  // False when not listening. Otherwise ends listening, disconnects every
  // stream and closes the stack.
  virtual bool Stop();
  // A new stream from the record; true when made.
  virtual bool CreateStream(CRefObj<CUDPLibStream>& out, const CUDPLibStream::StreamType& type);
  // A stream was accepted / a stream this side connected is up: here only
  // client_connect to its handler. Called outside every wrapper lock.
  virtual void OnAccept(CRefObj<CUDPLibStream> stream);
  virtual void OnConnect(CRefObj<CUDPLibStream> stream);

  // IUDPLibSendWrapper.
  bool UDPLibSend(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) override;
  void UDPLibDisconnect(CRefObj<CUDPLibStream> stream) override;
  bool UDPLibSendNoAck(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) override;
  bool LastRecvState(CRefObj<CUDPLibStream> stream, unsigned long& received, unsigned long& total) override;
  bool GetTotalTraffic(CRefObj<CUDPLibStream> stream, unsigned long long& received, unsigned long long& sent) override;

  // Connects the stream to addr ("ip:port", split at the first ":"). False
  // for a bad address text and as the next form.
  bool Connect(CRefObj<CUDPLibStream> stream, const char* addr, int encrypt, NULL_TASKTRACKET* tracker,
               unsigned long unused);
  // Connects the stream to host (dotted IPv4 text, or a name looked up)
  // and port. False, with nothing entered, for port 0 or above 65535, a
  // name that does not resolve, a closed stack or a refused request; true
  // when the request went out (the outcome arrives as the stream's
  // client_connect or client_disconnect).
  bool Connect(CRefObj<CUDPLibStream> stream, const char* host, int port, int encrypt, NULL_TASKTRACKET* tracker,
               unsigned long unused);

  // Starts punching toward ip1:port1 (the peer's public address, the key)
  // and ip2:port2 (its local address) for `rounds` rounds, replacing (and
  // stopping) an earlier thread of the same key. Null when the thread
  // cannot start or the wrapper is going.
  CRefObj<CP2PHolePunchThread> P2PHolePunch(const char* ip1, unsigned port1, const char* ip2, unsigned port2,
                                            const P2P_STUNE_MSG2& msg, unsigned rounds, bool flag = false,
                                            ITask* task = nullptr);
  // Sends `len` bytes to ip:port (ip in network order) every handshake
  // pause, `tries` times, until the server answers. Null when the thread
  // cannot start or the wrapper is going.
  CRefObj<CForwardHandshake> ForwardHandshake(unsigned long ip, unsigned short port, const char* data,
                                              unsigned long len, unsigned tries);
  // Punching toward ip:port ends: one more round goes out at once, then a
  // running thread is stopped (without sitting out its pause). `data` and
  // `len` are the hello that caused it, if any.
  void StopP2PHolePunchThread(unsigned ip, unsigned port, const char* data, int len);
  // The stack socket's local port (after StartListen).
  unsigned short GetUdpPort() const;
  // Port mapping on a gateway: this wrapper never discovers one.
  bool AddUpnp(unsigned short /*port*/) { return false; }

  bool IsListening() const { return m_listening.load(); }
  // Streams entered (one per live connection, or per connect under way).
  size_t StreamCount() const;
  const quorv::udp::UdpWrapperParams& wrapper_params() const { return m_params; }

 private:
  using StreamMap = std::map<SOCK_INDEX, CRefObj<CUDPLibStream>>;
  static uint64_t Key(uint32_t ip, unsigned port) { return uint64_t(ip) | (uint64_t(port) << 32); }

  // Hands the bytes to the engine on the stream's connection.
  bool Send(CRefObj<CUDPLibStream>& stream, const void* buf, unsigned len, bool reliable);
  // Enters a started thread under `key` (logging with `log`), dropping
  // ended ones and stopping the one it replaces; stops it instead and
  // answers null when the wrapper is going.
  template <class T, class Log>
  CRefObj<T> Enter(std::map<uint64_t, CRefObj<T>>& map, uint64_t key, CRefObj<T> thread, Log log);
  CRefObj<CUDPLibStream> FindStream(const SOCK_INDEX& key);
  CRefObj<CUDPLibStream> TakeStream(const SOCK_INDEX& key);
  // Makes a connected stream for a connection that has none and enters it
  // (only while listening). Null when none was made or entered.
  CRefObj<CUDPLibStream> AdoptConnection(CSockItem* item, IBaseStream::StreamType type);
  // "ip:port" of the stack's socket.
  std::string LocalName() const;

  quorv::udp::UdpWrapperParams m_params;
  std::atomic<bool> m_stopping{false};  // set by the destructor: punch and foreign paths do nothing

  mutable CMutexLock m_streamLock;  // guards m_streams and the writing of m_listening
  StreamMap m_streams;
  std::atomic<bool> m_listening{false};

  CMutexLock m_punchLock;  // guards m_punches and m_handshakes; never held with m_streamLock
  std::map<uint64_t, CRefObj<CP2PHolePunchThread>> m_punches;
  std::map<uint64_t, CRefObj<CForwardHandshake>> m_handshakes;
};
