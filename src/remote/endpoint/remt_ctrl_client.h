// CRemtCtrlClient: the host's remote-control endpoint. Its owner (the remote
// client) calls Logon when the server session comes on line: the endpoint
// opens its TCP and reliable-UDP listeners for controllers and registers the
// host over a virtual stream of the logged-on connection (the registration
// channel, CRemtCtrlHandler), whose forward tunnels bring relayed
// controllers. Logout withdraws the registration and closes the tunnels; the
// listeners stay open and refuse every stream until the next Logon. Stop also
// closes the listeners.
//
// For its connection handlers it keeps the connection manager it is built on,
// the configuration store and plugin manager its owner sets, the controller
// sessions, the controller address filter, the start of the P2P logon that
// answers an address query, the multi-channel streams of the peers by session
// name and the deadline by which an accepted stream must have said what it is.
//
// Threading: Logon, Logout and Stop come from the owner's threads; each Logon
// posts one registration attempt (LogonProc) to the connection manager's
// second reactor, which acts only if that Logon is still the current one and
// the endpoint is still started. TCP accepts run on the manager's first
// reactor, UDP accepts on the "UdpStack" thread; both read the started flag
// only. The setters are called by the owner before the endpoint serves
// streams. Forward tunnels and accepted streams call back into the endpoint
// from the manager's reactors: destroy the endpoint after those have
// stopped (the manager's Stop), and the manager after the endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/reactor/reactor.h"
#include "core/stream/admission_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream.h"
#include "remote/client/remote_client.h"
#include "remote/endpoint/remt_ctrl_handler.h"
#include "remote/plugin/write_no_ack.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/weak_ref_obj.h"

class CAcceptDeadline;
class CConnectManager;
class CSockAcceptor;
class P2PAcceptor_TCP;
struct PROXY_INFO;
class CUDPLibWrapper;
class CControllerSessions;
class CMultiChannelStream;

namespace quorv {
// How the endpoint's P2P logons run. The defaults are the service's; tests
// scale the times down.
struct P2PLogonSettings {
  // Concurrent P2P logons (address queries being answered or whose logon
  // lasts); a further query is refused with 400 at once. They are shared out
  // as the TCP listener's seats are: one source network starts at most
  // quorv::kP2PLogonsPerNetwork of them, and a quarter
  // (quorv::kKnownSeatsShareDivisor) is kept for the sources the access
  // password matched from lately. Such a source is bound by itself
  // (quorv::kP2PLogonsPerKnownSource), not by its network, and its logons
  // leave its network's room to the others.
  size_t max_logons = 16;
  unsigned long udp_keep_alive_ms = 60002;        // silence that ends a UDP logon
  unsigned long tcp_keep_alive_outer_ms = 60008;  // the two keep-alives of a TCP logon
  unsigned long tcp_keep_alive_inner_ms = 60001;
  unsigned long connect_ms = 10000;  // TCP connects of logons and their tunnels
  // Where a logon looks for the local address facing the network ("ip:port");
  // empty: the P2P server's own address.
  std::string local_target;
  // The proxy settings the logons go by; unset: GetProxyInfo.
  std::function<PROXY_INFO()> proxy_info;
};
// Multi-channel streams whose plugin logon was admitted, at most; a further
// session is refused. Streams still waiting for their logon do not count:
// each is one connection, closed by the accept deadline.
constexpr size_t kMaxMultiChannelStreams = 64;
// How long a P2P request's controller addresses are remembered: the host
// punches toward them, and the controller's P2P channel follows.
constexpr unsigned long kP2PRequestWindowMs = 60000;
// An accepted stream whose head or plugin logon is not complete this long
// after connecting is closed (counted from the accept, whatever it sent).
constexpr unsigned long kAcceptDeadlineMs = 10000;
// A page request answered short of the session gate (or left unanswered by
// design) keeps its connection open at most this long without a write
// completed on it; until then it can still be closed for room.
constexpr unsigned long kPageIdleMs = 5000;
// The TCP listener's seats are shared by source (the peer's address): one
// source holds at most this many connections that have not passed the
// session gate (a plugin logon admitted, a channel of an admitted session,
// or a request carrying a live session's cookie) ...
constexpr int kControllerSeatsPerSource = 8;
// ... and sources the access password matched from lately keep this part
// of the listener's cap (a quarter) that other sources cannot fill.
constexpr int kKnownSeatsShareDivisor = 4;
// P2P logons that answer address queries, at once from one source network
// (IPv4 /24, IPv6 /64): each runs to its end once started (about a minute),
// so a few addresses repeating their queries cannot hold them all.
constexpr size_t kP2PLogonsPerNetwork = 2;
// ... and from one source the access password matched from lately, whatever
// its network's other addresses run: neighbours cannot take the owner's.
constexpr size_t kP2PLogonsPerKnownSource = 2;

// Settings of the endpoint's listeners and forward tunnels, with the values
// it ships with. Tests narrow the addresses and shorten the times.
struct EndpointParams {
  // Where the reliable-UDP listener binds ("ip:port", port 0: any).
  std::string udp_listen = "0.0.0.0:0";
  // Where the TCP listener binds (dotted IPv4; port 0: any).
  std::string tcp_listen_ip = "0.0.0.0";
  unsigned short tcp_port = 0;
  // A forward tunnel silent this long is closed.
  unsigned long tunnel_keepalive_ms = 1200004;
  // A forward server not connected within this is given up.
  unsigned long tunnel_connect_ms = 10000;
};
}  // namespace quorv

class CRemtCtrlClient {
 public:
  // The TCP listener: every accepted connection is classified as a direct
  // one (or closed while the endpoint is not started). Its live connections
  // are capped at its share of the process's descriptors
  // (core/stream/descriptor_budget.h) and shared by source
  // (quorv::kControllerSeatsPerSource, quorv::kKnownSeatsShareDivisor): a
  // full census closes a connection still short of the gate, of the network
  // holding the most (core/base/connection_census.h); a connection past the
  // gate is never closed for room. Tests may change the bounds through
  // census() before it listens.
  class TCPAcceptor : public CAdmissionAcceptor {
   public:
    explicit TCPAcceptor(CRemtCtrlClient *endpoint);
    bool OnAccept(CRefObj<CSockStream> stream) override;
    bool StartListen(const char *ip, int port, ITCPTaskTracker *tracker) override;
    using CAdmissionAcceptor::StartListen;
    bool Stop() override;
    bool IsListening() const { return m_listening.load(); }

   private:
    CRemtCtrlClient *m_endpoint;  // outlives the acceptor's accepts
    std::atomic<bool> m_listening{false};
  };

  // The reliable-UDP listener: every accepted stream is classified by its
  // first message (or closed while the endpoint is not started).
  class UDPAcceptor : public CUDPLibWrapper {
   public:
    explicit UDPAcceptor(CRemtCtrlClient *endpoint) : m_endpoint(endpoint) {}
    void OnAccept(CRefObj<CUDPLibStream> stream) override;

   private:
    CRemtCtrlClient *m_endpoint;
  };

  // The unacknowledged writer of one accepted reliable-UDP stream, kept in
  // that stream's properties (so it lives exactly as long as the stream; it
  // holds the stream uncounted).
  class NoAckImpl : public IWriteNoAck, public virtual IReference, public CReference {
   public:
    explicit NoAckImpl(CUDPLibStream *stream) : m_stream(stream) {}
    long AddRef() override { return CReference::AddRef(); }
    long Release() override { return CReference::Release(); }
    // The time-out is not used: the stream does not wait for the peer.
    int Write(IBuffer *buffer, unsigned long length, unsigned long timeout) override;

   private:
    CUDPLibStream *m_stream;
  };

  // Attaches the registration handler to the new virtual stream of one
  // registration attempt and makes it the endpoint's current one, unless a
  // Logout or a newer Logon came first.
  class RemoteCtrlHook : public IBaseStream::IInitHook {
   public:
    RemoteCtrlHook(CRemtCtrlClient *endpoint, uint64_t generation, std::string account, std::string password,
                   std::string fast_code, std::string fast_code_password);
    void OnInitialize(IBaseStream *stream) override;

    // The handler made for the stream (null before OnInitialize), whether
    // it became the current one, and the one it replaced.
    CRefObj<CRemtCtrlHandler> handler;
    bool installed = false;
    CRefObj<CRemtCtrlHandler> replaced;

   private:
    CRemtCtrlClient *m_endpoint;
    uint64_t m_generation;
    std::string m_account, m_password, m_fastCode, m_fastCodePassword;
  };

  // `manager` (may be null in tests) outlives the endpoint.
  explicit CRemtCtrlClient(CConnectManager *manager);
  // Stop's work, then the endpoint's parts go.
  virtual ~CRemtCtrlClient();
  CRemtCtrlClient(const CRemtCtrlClient &) = delete;
  CRemtCtrlClient &operator=(const CRemtCtrlClient &) = delete;

  // Replaces the settings; call before the first Logon.
  void SetParams(const quorv::EndpointParams &params);
  quorv::EndpointParams Params() const;

  // Opens the listeners (once) and posts one registration attempt to the
  // connection manager's second reactor. True at once while started (a
  // failed listen leaves the endpoint started until Logout). False when a
  // listener cannot open or the attempt cannot be posted.
  bool Logon();
  // Withdraws the registration when started; answers whether it was.
  bool Logout();
  // LogoutProc, then both listeners close. A later Logon opens them again.
  bool Stop();
  // The registration attempt of the current Logon (see Logon): false when
  // the endpoint is not started, nothing is stored to register with or no
  // server connection is logged on; true when a registration stream is
  // open or opening, or a new one was opened.
  bool LogonProc();
  // Logout without the caller's test: under the logon lock clears started
  // and drops the registration handler; then closes its tunnels and its
  // stream. True when it was started.
  bool LogoutProc();
  bool IsStarted() const { return m_started.load(); }

  // The TCP listener's "ip:port" text (empty before it listens).
  std::string TcpAddress() const;
  // The reliable-UDP listener the endpoint built (also the one in the
  // registration request unless SetUdpListener replaced it).
  UDPAcceptor &UdpAcceptor() { return m_udpAcceptor; }

  // Answers false and leaves `text` unchanged: the access addresses are
  // given through the address query instead.
  bool GetP2PAddress(unsigned int mode, const std::map<std::string, std::string> &servers, const std::string &sid,
                     std::string &text);

  // Hooks for an owner; nothing calls them.
  virtual bool OnDisconnect(CRemtCtrlHandler *handler) { return true; }
  virtual bool OnLogon(CRemtCtrlHandler *handler) { return true; }

  // Opens the forward tunnel a registration channel asked for: TCP to
  // `server` (through the proxy of the settings when they name one), TLS,
  // the "POST forward?" preamble with `query`, the passive keep-alive and the
  // acceptor whose virtual streams are relayed controllers named
  // `controller`. `handler` (may be null: then the tunnel lives as long as
  // its connection) keeps the tunnel, before it connects, until it ends.
  // False when it cannot start (then nothing is kept).
  bool OpenForwardTunnel(CRemtCtrlHandler *handler, const std::string &server, const std::string &query,
                         const std::string &controller);

  CConnectManager *Manager() const { return m_manager; }

  void SetConfig(IConfigManagerRaw *store);
  // A strong reference for one use, or null when none is set or it is gone.
  CRefObj<IConfigManagerRaw> Config() const;
  void SetPluginManager(const CRefObj<IPluginManagerRaw> &manager);
  CRefObj<IPluginManagerRaw> PluginManager() const;

  // The sessions issued to controllers, against which plugin logons are
  // checked. Built with the endpoint; the owner may replace them before the
  // endpoint serves streams (times and clock are its settings).
  std::shared_ptr<CControllerSessions> Sessions() const;
  void SetSessions(std::shared_ptr<CControllerSessions> sessions);

  // The multi-channel stream of a peer session, created on first use with
  // the plugin stream that sits on it; null for one of the 16 most recently
  // closed session names, and for a new session while
  // quorv::kMaxMultiChannelStreams are admitted. No address is checked:
  // channels join through JoinMultiChannelStream.
  CRefObj<CMultiChannelStream> GetMultiChannelStream(const char *session);
  // The stream a channel of `session` joins. `controller` is where the
  // channel comes from: its peer's address on a direct road, the controller
  // address the tunnel's request named on a relayed one ("ip" or "ip:port";
  // the port is not compared, NATs map TCP and UDP apart). A new session's
  // stream takes that address as its controller's (*first set true); its
  // plugin logon must then be admitted on its own. An existing stream is
  // joined only from its controller's address, or from the local address a
  // P2P request from that address named within kP2PRequestWindowMs; any
  // other join is refused (null, logged) and the stream runs on.
  CRefObj<CMultiChannelStream> JoinMultiChannelStream(const char *session, const std::string &controller, bool *first);
  // The session's plugin logon was admitted: its name now counts towards
  // quorv::kMaxMultiChannelStreams.
  void MultiChannelAdmitted(const char *session);
  // A P2P server passed on a controller's P2P request naming its public and
  // local IPv4 addresses.
  void NoteP2PRequest(const std::string &public_ip, const std::string &local_ip);
  // Forgets the session's stream and remembers the name as closed.
  bool DelMultiChannelStream(const char *session);
  // Live multi-channel streams, admitted or not.
  size_t MultiChannelCount();

  // The handler of the current registration channel, or null.
  CRefObj<CRemtCtrlHandler> RegistrationHandler();
  void SetRegistrationHandler(CRemtCtrlHandler *handler);

  // Where accepted streams' deadlines run and how long they are (the
  // connection manager's first reactor and quorv::kAcceptDeadlineMs unless
  // set; no timer: no deadline).
  void SetAcceptDeadline(ITimer *timer, unsigned long ms);
  ITimer *AcceptTimer() const;
  unsigned long AcceptDeadlineMs() const;
  // How long a page connection short of the gate stays open without a
  // write (quorv::kPageIdleMs unless set), on the same timer.
  void SetPageIdle(unsigned long ms);
  unsigned long PageIdleMs() const;
  // The live deadlines, cancelled when the endpoint goes.
  void KeepDeadline(CAcceptDeadline *deadline);
  void ForgetDeadline(CAcceptDeadline *deadline);

  // The controller filter of section [Security]: true when a controller at
  // `address` (a port after ':' does not matter) may be served.
  bool CheckControlClientIP(const char *address);

  // Starts the P2P server logon that answers an address query on `query`
  // (HTTP 200 with the access-address text, or 400). False when no logon
  // could start, or the logons are full for the query's source (see
  // quorv::P2PLogonSettings::max_logons); then the 400 refusal has been
  // written to `query`.
  virtual bool GetAccessAddress2(unsigned int mode, const std::map<std::string, std::string> &servers,
                                 const std::string &sid, CRefObj<IBaseStream> query);

  // ---- P2P logons that answer address queries (p2p_logons.cpp) ----
  class CP2PStreamListener;

  // One logon over reliable UDP to `udp_server`, with `http_server` as the
  // TCP fallback; false (nothing left running) when it cannot start.
  bool login_p2p_server_udp(const std::string &udp_server, const std::string &http_server, const std::string &sid,
                            int mode, CRefObj<IBaseStream> query);
  // One logon over TCP (TLS when mode bit 2 is set); false (nothing left
  // running) when it cannot start.
  bool login_p2p_server_https(const std::string &server, const std::string &sid, int mode, CRefObj<IBaseStream> query);
  // The TCP listener's port: of the listener SetTcpListener gave, else of
  // the endpoint's own (0 while it does not listen).
  unsigned short GetTcpPort() const;
  // The TCP listener for controllers (not owned; null: none).
  void SetTcpListener(CSockAcceptor *listener);
  // Where P2P logons and their tunnels run: the connection manager's first
  // reactor unless set.
  void SetReactor(CReactor *reactor);
  CReactor *Reactor() const;
  void SetP2PLogonSettings(const quorv::P2PLogonSettings &settings);
  quorv::P2PLogonSettings P2PSettings() const;
  // Logons in the two maps (queries with a TCP logon, with a UDP logon).
  size_t TcpP2PLogonCount();
  size_t UdpP2PLogonCount();
  // The logon of `query` ended: forgets its TCP and UDP logons.
  void EraseP2PLogons(IBaseStream *query);

  // The UDP listener whose port goes into the registration request and
  // from which forward rules handshake: the endpoint's own unless replaced
  // (not owned; null: none).
  void SetUdpListener(CUDPLibWrapper *listener);
  CUDPLibWrapper *UdpListener() const;

  // Opens a forward tunnel for the registration channel: `server` host:port,
  // `query` for the forward preamble, `controller` the name its accepted
  // streams get. Answers the tunnel's outermost layer, which the handler
  // keeps until it ends, or null. Unset: OpenForwardTunnel does the work.
  std::function<CRefObj<IBaseStream>(const std::string &server, const std::string &query,
                                     const std::string &controller)>
      forward_tunnel_opener;

  // Test seam: sees every GetAccessAddress2 call and gives its answer.
  std::function<bool(unsigned int, const std::map<std::string, std::string> &, const std::string &,
                     CRefObj<IBaseStream>)>
      access_address_hook;

 private:
  // The registration attempt of Logon number `generation`.
  bool LogonProcFor(uint64_t generation);
  // Makes `handler` current when `generation` is still the live one; the
  // replaced handler goes to *replaced. False when stale.
  bool Install(uint64_t generation, CRemtCtrlHandler *handler, CRefObj<CRemtCtrlHandler> *replaced);
  // Closes a registration handler's tunnels and stream (no lock held).
  static void Retire(const CRefObj<CRemtCtrlHandler> &handler);

  // Whether the endpoint's posted work may still run; the attempt holds the
  // lock while it runs, the destructor clears `alive` under it.
  struct Life {
    std::mutex lock;
    bool alive = true;
  };

  CConnectManager *m_manager;
  mutable std::mutex m_partsLock;  // guards m_config, m_pluginManager,
                                   // m_sessions, m_udpListener and the
                                   // deadline settings
  WeakRefObj<IConfigManagerRaw> m_config;
  CRefObj<IPluginManagerRaw> m_pluginManager;
  std::shared_ptr<CControllerSessions> m_sessions;
  ITimer *m_acceptTimer = nullptr;  // not owned
  CUDPLibWrapper *m_udpListener;    // not owned (the endpoint's own by default)
  quorv::EndpointParams m_params;
  unsigned long m_acceptDeadlineMs = quorv::kAcceptDeadlineMs;
  unsigned long m_pageIdleMs = quorv::kPageIdleMs;

  // Guards the multi-channel registry, the registration handler, the
  // generation and the writing of started. Never held while a stream is
  // called back or a listener opens: a plugin stream's or a tunnel's
  // disconnect and a UDP peer's hello come back here.
  std::recursive_mutex m_logonLock;
  std::atomic<bool> m_started{false};
  uint64_t m_generation = 0;  // of the latest Logon that set started
  struct MultiChannelEntry {
    CRefObj<CMultiChannelStream> stream;
    std::string controller;  // IPv4 text of the controller; empty: none known
    bool admitted = false;   // its plugin logon was admitted
  };
  std::map<std::string, MultiChannelEntry> m_multiChannels;
  std::deque<std::string> m_closedSessions;  // oldest first, at most 16
  struct P2PRequestSeen {
    std::string public_ip, local_ip;
    uint64_t at_ms;
  };
  std::deque<P2PRequestSeen> m_p2pRequests;  // oldest first, within the window
  // Under m_logonLock: finds or creates; *entry is the session's entry.
  CRefObj<CMultiChannelStream> MultiChannelLocked(const std::string &name, MultiChannelEntry **entry);
  // Under m_logonLock: `address` may join a stream of controller `controller`.
  bool JoinAllowedLocked(const std::string &controller, const std::string &address);
  CRefObj<CRemtCtrlHandler> m_handler;

  // Starts the logons of one query; `answered` is shared by the query's
  // logons so that it gets one answer.
  bool StartUdpLogon(const std::string &udp_server, const std::string &http_server, const std::string &sid, int mode,
                     CRefObj<IBaseStream> query, std::shared_ptr<std::atomic<bool>> answered);
  bool StartTcpLogon(const std::string &server, const std::string &sid, int mode, CRefObj<IBaseStream> query,
                     std::shared_ptr<std::atomic<bool>> answered);
  // The logon an admitted query gets (reliable UDP first, TCP or TLS as the
  // fallback); false when none could start (nothing written to `query`).
  bool StartP2PLogon(unsigned int mode, const std::map<std::string, std::string> &servers, const std::string &sid,
                     const CRefObj<IBaseStream> &query, const std::shared_ptr<std::atomic<bool>> &answered,
                     const quorv::P2PLogonSettings &settings);
  // Writes the refusal on `query` unless `answered` says it was answered.
  static void RefuseQuery(IBaseStream *query, const std::shared_ptr<std::atomic<bool>> &answered);

  CSockAcceptor *m_tcpListener = nullptr;  // not owned; guarded by m_partsLock
  CReactor *m_reactor = nullptr;           // not owned; guarded by m_partsLock
  quorv::P2PLogonSettings m_p2pSettings;   // guarded by m_partsLock

  // The P2P logon lock: guards the two maps and m_p2pHolders only; no
  // stream, client or listener is called or released while it is held.
  // Keyed by the query stream, whose reference a map's entry holds.
  std::mutex m_p2pLock;
  struct TcpP2PLogon {
    CRefObj<IBaseStream> query;
    CRefObj<P2PAcceptor_TCP> acceptor;
  };
  struct UdpP2PLogon {
    CRefObj<IBaseStream> query;
    CRefObj<IBaseStream> stream;  // the logon's reliable-UDP stream
  };
  std::map<IBaseStream *, TcpP2PLogon> m_tcpP2PLogons;
  std::map<IBaseStream *, UdpP2PLogon> m_udpP2PLogons;
  // Who holds each admitted query's place among the logons, from its
  // admission until neither map holds a logon of it (a UDP logon's entry
  // stays until the TCP fallback that replaces it ends).
  struct P2PLogonHolder {
    std::string address;  // quorv::SourceAddress of the query's peer
    std::string network;  // quorv::SourceNetwork of that address
    bool known = false;   // the access password matched from it lately
  };
  std::map<IBaseStream *, P2PLogonHolder> m_p2pHolders;
  // Admits `query` among the logons, or answers false (logged) when its
  // network (its own address, when known) or the share of its kind is full.
  bool AdmitP2PLogon(IBaseStream *query);
  // Gives the query's place back once neither map holds a logon of it.
  void ReleaseP2PLogonLocked(IBaseStream *query);

  std::mutex m_deadlineLock;  // guards m_deadlines; taken after a deadline's lock
  std::map<CAcceptDeadline *, CRefObj<CAcceptDeadline>> m_deadlines;

  std::shared_ptr<Life> m_life = std::make_shared<Life>();
  // The listeners (last: they go first, after Stop closed them). A closed
  // TCP listener is replaced by a fresh one, since its last accept task may
  // still be queued on the reactor; the old one is deleted by a task of that
  // reactor.
  UDPAcceptor m_udpAcceptor{this};
  std::unique_ptr<TCPAcceptor> m_tcpAcceptor;
  // Guards opening and closing the listeners (and replacing the TCP one);
  // nothing they call back takes it.
  std::mutex m_listenLock;
  mutable std::mutex m_addressLock;  // guards m_tcpAddress only
  std::string m_tcpAddress;          // "ip:port" while the TCP listener listens
};
