// CRemtCtrlHandler: the handler of the registration channel, one virtual
// stream of the logged-on connection to the logon server. When the stream
// opens it tells the server that this host accepts remote control (0x60001
// with the host's address, the UDP listener's port and the credential
// query); then it serves the server's forward rules (a UDP handshake toward a
// forward server) and forward-tunnel requests (a connection from the host to
// a forward server that carries controllers' virtual streams), and keeps the
// tunnels it opened until they end or are all closed at logout.
//
// Threading: the stream's notifications and messages run on the reactor
// thread of the logged-on connection; DisconnectAllStream on the thread that
// logs the endpoint out; EraseStream on a tunnel's reactor thread. The tunnel
// lock guards the list only: no tunnel is called while it is held, because a
// tunnel's disconnect comes back into EraseStream from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/message/binary_handler.h"
#include "core/stream/stream.h"

class CRemtCtrlClient;

namespace quorv::registration {
// Messages of the registration channel beyond the 20-byte head.
constexpr uint32_t kMsgRequest = 0x60001;
constexpr uint32_t kMsgForwardRule = 0x30019;
constexpr uint32_t kMsgForwardTunnelRequest = 0xF01000;
constexpr uint32_t kMsgForwardTunnelAnswer = 0xF01001;
// Largest message the registration channel takes.
constexpr unsigned long kMaxMessage = 0x100000;
// A forward rule's fixed size and the handshake block inside it.
constexpr unsigned long kForwardRuleSize = 48;
constexpr unsigned long kForwardHandshakeOffset = 12;
constexpr unsigned long kForwardHandshakeSize = 36;
constexpr unsigned kForwardHandshakeTries = 20;
// A forward-tunnel request: three 64-byte text fields, the third optional.
constexpr unsigned long kTunnelFieldSize = 64;
constexpr unsigned long kTunnelRequestMin = 128;
constexpr unsigned long kTunnelRequestWithController = 192;
// The only answer the registration channel gives to a tunnel request.
constexpr uint32_t kTunnelRefused = 1;
}  // namespace quorv::registration

class CRemtCtrlHandler : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>, public virtual IReference {
 public:
  // Built only through Decorate / StreamDecorator (the decorator counts).
  explicit CRemtCtrlHandler(IBaseStream& stream);

  // Attaches a new handler to `stream` (before it is opened) with the
  // endpoint (not counted; may be null in tests), the host's local IPv4
  // address (network order) and the four credential texts. The answer is not
  // a counted reference.
  static CRemtCtrlHandler* Decorate(IBaseStream* stream, CRemtCtrlClient* endpoint, unsigned int local_ipv4,
                                    const std::string& account, const std::string& password,
                                    const std::string& fast_code, const std::string& fast_code_password);

  // The query text of the registration request: the values as stored,
  // without escaping; empty when neither account nor fast code is set.
  static std::string RegistrationQuery(const std::string& account, const std::string& password,
                                       const std::string& fast_code, const std::string& fast_code_password);

  // Handlers of 0x30019 and 0xF01000 (body after the head); both true.
  bool OnReceivePassForwardRes(const void* body, unsigned long length, IBuffer* buffer);
  bool OnReceiveForwardTunnelReq(const void* body, unsigned long length, IBuffer* buffer);

  // Keeps a forward tunnel (its outermost layer) until it is erased.
  void AddStream(IBaseStream* tunnel);
  // Closes every tunnel; each leaves the list through EraseStream.
  void DisconnectAllStream();
  // Closes and forgets one tunnel; a stream not in the list is ignored.
  void EraseStream(IBaseStream* tunnel);
  size_t StreamCount();
  // The registration stream has ended (it never opens again).
  bool Ended() const { return m_ended.load(); }

  // The registration stream: the endpoint closes it at logout.
  using CBinaryHandler::Stream;

 protected:
  bool OnConnect() override;
  bool OnDisconnect() override;
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

  // Opens the forward tunnel a request asked for: `server` is the forward
  // server's host:port, `query` goes into the forward preamble, `controller`
  // names the accepted streams. The endpoint's tunnel opener seam does the
  // work when set, else the endpoint's OpenForwardTunnel.
  virtual void OpenForwardTunnel(const std::string& server, const std::string& query, const std::string& controller);

 private:
  void SendRefusal();

  CRemtCtrlClient* m_endpoint = nullptr;  // not counted
  unsigned int m_localIpv4 = 0;           // network order
  std::string m_account, m_password, m_fastCode, m_fastCodePassword;

  std::atomic<bool> m_ended{false};
  std::recursive_mutex m_tunnelLock;  // guards m_tunnels
  std::vector<CRefObj<IBaseStream>> m_tunnels;
};
