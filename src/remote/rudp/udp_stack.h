// CUdpStack: the reliable-UDP engine. One UDP socket, a table of connections
// keyed by SOCK_INDEX, one network thread ("UdpStack"), and per connection a
// handshake, sequence numbers, acknowledgements, resends with back-off,
// keep-alive, a liveness check and big messages in parts. Owners derive from
// it and receive everything through the hooks.
//
// Threading: the network thread reads the socket and runs every timer and
// every hook except the unreliable OnSendOk, which runs inside SendTo on the
// caller's thread. Operations may be called from any thread. Each connection
// has a recursive mutex held during every operation on it, hooks included, so
// a hook may call back into the stack. Lock order: a connection's mutex, then
// the table's; never the other way round.
// An owner must Close() in its own destructor: hooks must not run into a
// half-destroyed object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jingle/scoped_refptr.h"
#include "jingle/socket_address.h"
#include "jingle/thread.h"
#include "remote/rudp/connection_manager.h"
#include "remote/rudp/sock_item.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/rudp/udp_random.h"
#include "remote/rudp/udp_rsa.h"
#include "remote/rudp/udp_stack_params.h"

class CConnection;
class UdpSocket;

class CUdpStack {
 public:
  CUdpStack();

  // Hooks, in slot order. Each gets the connection's item, valid during the
  // call, with the connection's mutex held.
  virtual void OnMsgThreadBegin() {}
  // The connection reached state 3; `accepted` 1 when a peer's request made it.
  virtual void OnConnectOK(CSockItem* item, unsigned accepted) = 0;
  // The connection is gone: `reason` 0 timed out, 1 the peer confirmed our
  // UDP_DISCONNECT, 2 the peer sent UDP_DISCONNECT.
  virtual void OnDisconnect(CSockItem* item, unsigned reason) = 0;
  // One whole message arrived (decrypted); `data` is valid during the call.
  virtual void OnRecieve(CSockItem* item, const char* data, int len) = 0;
  // The message handed to SendTo with this id and buffer is done.
  virtual void OnSendOk(CSockItem* item, unsigned id, const char* buf) = 0;
  // The outstanding reliable message was resent to the limit (code 30);
  // OnDisconnect(item, 0) follows.
  virtual void OnSendFailed(CSockItem* item, unsigned id, const char* buf, unsigned code, unsigned) = 0;
  // A datagram that is not the transport's; no connection mutex held.
  virtual void OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int len) = 0;

  virtual ~CUdpStack();
  CUdpStack(const CUdpStack&) = delete;
  CUdpStack& operator=(const CUdpStack&) = delete;

  // Makes the key pair (when encryption is allowed), binds the socket to
  // ip:port (null ip: all addresses; port 0: a port from the stack's
  // sequence) and starts the network thread. 0, or 3 when no key or no
  // socket could be had. The port chosen is read with GetLocalAddress().
  int Open(unsigned short& port, const char* ip, unsigned = 0, unsigned = 0);
  // Stops the thread, closes the socket, drops every connection; no hooks.
  int Close();
  int Reset(unsigned short& port, const char* ip, unsigned = 0);

  // Starts a connection to ip:port (dotted IPv4 text) in encryption mode
  // `encrypt` and writes its key to `out`. No hook of the new connection runs
  // before this returns. 0, or 0x20006 when closed, for a bad address or
  // when no index is free.
  int SendConnectMsg(unsigned port, const char* ip, SOCK_INDEX& out, unsigned, unsigned char encrypt, unsigned);
  // The same; on success `entered` runs with the key first, under the new
  // connection's mutex where its hooks will run, before anything is sent.
  // A caller files the key there for the hooks to find, instead of holding
  // a lock of its own across this call (which the hooks would then take
  // in the other order).
  int SendConnectMsg(unsigned port, const char* ip, SOCK_INDEX& out, unsigned, unsigned char encrypt, unsigned,
                     const std::function<void(const SOCK_INDEX&)>& entered);
  // Sends a message on a connected connection; the buffer is not copied and
  // stays the caller's until OnSendOk or OnSendFailed hands it back (or the
  // connection goes). Messages of 1359 bytes or more always travel reliably.
  // 0, 0x20003 (no buffer, len <= 0), 0x10012 (too long), 0x20006 (no such
  // connected connection).
  int SendTo(void* buf, int len, SOCK_INDEX& key, unsigned& id, bool reliable);
  // Sends UDP_DISCONNECT once and enters state 8. 0 or 0x20006.
  int Disconnect(SOCK_INDEX& key);
  // One raw datagram (no header) from the stack's socket. 0, 0x20003 for no
  // bytes, 0x20006 when closed or for address 0 or port 0.
  int SendTo(void* buf, int len, unsigned port, const char* ip);
  int SendTo(const void* buf, int len, unsigned port, unsigned ip_network_order, int);
  // Progress of the big message being received: false when none.
  bool GetLastState(SOCK_INDEX& key, unsigned& received, unsigned& total);
  bool GetTotalTraffic(SOCK_INDEX& key, unsigned long long& received, unsigned long long& sent);

  // Switches, set before Open.
  void SetStreamMode(bool on) { m_streamMode = on; }
  void SetEncryption(bool on) { m_encrypt = on; }
  void SetKeepAliveInterval(uint32_t ms) { m_params.keepalive_ms = ms; }
  void SetParams(const quorv::rudp::UdpStackParams& params) { m_params = params; }
  const quorv::rudp::UdpStackParams& params() const { return m_params; }
  bool encryption() const { return m_encrypt; }

  // The socket's bound address (0.0.0.0:0 when closed).
  talk_base::SocketAddress GetLocalAddress() const;
  bool IsOpen() const { return m_open.load(); }
  size_t ConnectionCount() const { return m_table.Size(); }

 private:
  friend class CConnection;
  friend class UdpSocket;

  class NetworkThread : public talk_base::Thread {
   public:
    explicit NetworkThread(CUdpStack* stack) : m_stack(stack) { SetName("UdpStack"); }
    ~NetworkThread() override { Stop(); }
    void Run() override;

   private:
    CUdpStack* m_stack;
  };

  // Network thread: one datagram read from the socket.
  void OnDatagram(const uint8_t* data, size_t len, const talk_base::SocketAddress& from);
  void OnConnectRequest(const quorv::rudp::DatagramView& v, size_t wire_len, const talk_base::SocketAddress& from);
  // Any thread: writes one datagram, waiting while the send buffer is full.
  // False when it could not be sent.
  bool SendDatagram(const void* data, size_t len, const talk_base::SocketAddress& to);
  // The same for several datagrams to one address, in order, with as few
  // system calls as the socket allows.
  bool SendDatagrams(const talk_base::AsyncSocket::OutDatagram* items, size_t n, const talk_base::SocketAddress& to);
  talk_base::scoped_refptr<UdpSocket> Socket() const;
  uint8_t Version() const { return m_streamMode ? quorv::rudp::kStreamModeVersion : quorv::rudp::kVersion; }
  // The reassembly budget: bytes of big messages being received.
  bool ReserveReassembly(uint64_t bytes);
  void ReleaseReassembly(uint64_t bytes) { m_reassembly -= bytes; }
  bool OnNetworkThread() const { return m_thread.IsCurrent(); }

  quorv::rudp::UdpStackParams m_params;
  bool m_streamMode = true;
  bool m_encrypt = true;

  quorv::rudp::UdpRandom m_random;  // shared by the stack's and its connections' keys
  CUdpRsa m_rsa;                    // the stack's key pair
  std::string m_pem;                // its public key as PEM text
  CConnectionManager m_table;
  std::atomic<uint64_t> m_reassembly{0};

  std::mutex m_openLock;  // serialises Open and Close
  std::atomic<bool> m_open{false};
  mutable std::mutex m_socketLock;  // guards m_socket and m_retired
  talk_base::scoped_refptr<UdpSocket> m_socket;
  // A socket closed on the network thread, inside its own read signal: it
  // is released later, never there.
  talk_base::scoped_refptr<UdpSocket> m_retired;
  NetworkThread m_thread;  // last: stopped before the members it uses go
};
