/*
 * Runs the reliable-UDP stack for streams. Listening and connecting produce CUDPLibStream objects,
 * kept in m_streams by connection key under m_streamLock. The stack's hooks route arrivals, send
 * completions and disconnects to those streams, and the streams send back through the
 * IUDPLibSendWrapper operations. Datagrams the stack does not recognise either answer a running
 * forward handshake or, when they carry a hole-punch tag, stop the punch thread for that address.
 * Punch and handshake threads live in maps under m_punchLock; m_stopping, set first by the
 * destructor, keeps new ones out so that all of them are joined before Close.
 */
#include "remote/udp/udp_lib_wrapper.h"

#include <netdb.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/socket/dns_resolver.h"
#include "remote/udp/udp_address.h"

using quorv::rudp::kDefaultMessageId;
using quorv::udp::IpText;

namespace {

// The hello's tag and the tagged datagram's least length.
bool IsPunchTag(const char* data) {
  // Reads four bytes; callers pass only datagrams longer than three bytes.
  return std::memcmp(data, quorv::udp::kPunchTag, 4) == 0 || std::memcmp(data, quorv::udp::kPunchTagAlt, 4) == 0;
}

}  // namespace

CUDPLibWrapper::CUDPLibWrapper(const quorv::udp::UdpWrapperParams& params) : m_params(params) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

CUDPLibWrapper::~CUDPLibWrapper() {
  // Set first so that Enter, P2PHolePunch, ForwardHandshake and the unknown-message hook start
  // nothing new while the maps are emptied.
  m_stopping.store(true);
  std::map<uint64_t, CRefObj<CP2PHolePunchThread>> punches;
  std::map<uint64_t, CRefObj<CForwardHandshake>> handshakes;
  {
    // The maps are swapped out under the lock and the threads stopped outside it, since StopNow
    // joins and a worker may need m_punchLock.
    std::lock_guard<CMutexLock> g(m_punchLock);
    punches.swap(m_punches);
    handshakes.swap(m_handshakes);
  }
  // Every thread holds a raw pointer to this wrapper: all are joined before
  // the stack closes.
  for (auto& p : punches) p.second->StopNow();
  for (auto& h : handshakes) h.second->StopNow();
  // The stack closes before the streams are detached, so no hook can find a stream and call back
  // into this wrapper.
  Close();
  StreamMap streams;
  {
    std::lock_guard<CMutexLock> g(m_streamLock);
    m_listening.store(false);
    streams.swap(m_streams);
  }
  // No hook runs any more: a stream that outlives the wrapper must not
  // reach it.
  for (auto& s : streams) s.second->DetachWrapper();
}

std::string CUDPLibWrapper::LocalName() const {
  talk_base::SocketAddress local = GetLocalAddress();
  // The local address as "ip:port" text, used as every stream's name.
  return local.IPAsString() + ":" + std::to_string(local.port());
}

size_t CUDPLibWrapper::StreamCount() const {
  std::lock_guard<CMutexLock> g(m_streamLock);
  return m_streams.size();
}

unsigned short CUDPLibWrapper::GetUdpPort() const { return static_cast<unsigned short>(GetLocalAddress().port()); }

// ---------------------------------------------------------------- listening

bool CUDPLibWrapper::StartListen(const char* addr, NULL_TASKTRACKET*, bool encrypt) {
  // Already listening returns true without rebinding, whatever address is passed.
  if (m_listening.load()) return true;
  char ip[quorv::udp::kAddressTextMax + 1];
  unsigned port = 0;
  // A null address binds any interface on port 0.
  if (!separate_ip_port(addr ? addr : "0.0.0.0:0", ip, port)) return false;
  SetStreamMode(false);
  SetEncryption(encrypt);
  SetKeepAliveInterval(m_params.keepalive_ms);
  const bool any = ip[0] == '\0' || strcasecmp(ip, "0.0.0.0") == 0;
  unsigned short bind_port = static_cast<unsigned short>(port);
  if (Open(bind_port, any ? nullptr : ip) != 0) return false;
  // m_listening is set under m_streamLock, the same lock that Stop and AdoptConnection check it
  // under.
  std::lock_guard<CMutexLock> g(m_streamLock);
  m_listening.store(true);
  return true;
}

bool CUDPLibWrapper::Reset(const char* addr) {
  Stop();
  // The encryption setting in use is carried over to the new listen.
  return StartListen(addr, nullptr, encryption());
}

bool CUDPLibWrapper::Stop() {
  StreamMap streams;
  {
    std::lock_guard<CMutexLock> g(m_streamLock);
    // Not listening returns false and touches nothing.
    if (!m_listening.load()) return false;
    m_listening.store(false);
    streams.swap(m_streams);
  }
  // Streams are disconnected outside the lock, since each disconnect calls back into
  // UDPLibDisconnect.
  for (auto& s : streams) s.second->Disconnect(0);
  Close();
  return true;
}

bool CUDPLibWrapper::CreateStream(CRefObj<CUDPLibStream>& out, const CUDPLibStream::StreamType& type) {
  out = new CUDPLibStream(type);
  return out.get() != nullptr;
}

void CUDPLibWrapper::OnAccept(CRefObj<CUDPLibStream> stream) {
  if (stream) stream->NotifyConnected();
}

void CUDPLibWrapper::OnConnect(CRefObj<CUDPLibStream> stream) {
  if (stream) stream->NotifyConnected();
}

// ---------------------------------------------------------------- connecting

bool CUDPLibWrapper::Connect(CRefObj<CUDPLibStream> stream, const char* addr, int encrypt, NULL_TASKTRACKET* tracker,
                             unsigned long unused) {
  char ip[quorv::udp::kAddressTextMax + 1];
  unsigned port = 0;
  if (!separate_ip_port(addr, ip, port)) return false;
  return Connect(std::move(stream), ip, static_cast<int>(port), encrypt, tracker, unused);
}

bool CUDPLibWrapper::Connect(CRefObj<CUDPLibStream> stream, const char* host, int port, int encrypt, NULL_TASKTRACKET*,
                             unsigned long) {
  // Refused unless the stack is open and the port is within 1 to 65535.
  if (!stream || !host || port <= 0 || port > 0xFFFF || !IsOpen()) return false;
  // The name is looked up before any lock: a slow resolver must not stall
  // the hooks.
  std::string ip;
  // A strict dotted quad is used as it is; any other text is resolved, and only its first address
  // is used.
  if (address2ip(host) != 0) {
    ip = host;
  } else {
    hostent* entry = thread_dns_resolver::v_gethostbyname(host);
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
    uint32_t first = 0;
    // h_addr_list holds the address in network order, which is the order IpText expects.
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    ip = IpText(first);
  }
  // The stream gets this wrapper and its mode before the connect message, so hooks that fire
  // during SendConnectMsg can already send through it.
  stream->PrepareConnect(this, encrypt);
  stream->SetMaxUnreadBytes(m_params.max_unread_bytes);
  stream->SetStreamName(LocalName().c_str());
  // Entered from inside the engine, under the new connection's mutex and
  // before its first datagram, so its OnConnectOK finds the stream; the
  // stream lock is taken after that mutex there, as in every hook.
  SOCK_INDEX key;
  const int rc = SendConnectMsg(static_cast<unsigned>(port), ip.c_str(), key, 0, static_cast<unsigned char>(encrypt), 0,
                                [&](const SOCK_INDEX& entered) {
                                  stream->SetIndex(entered);
                                  // The stream map is entered under the stream lock, which is
                                  // taken after the connection's mutex, keeping the hooks' lock
                                  // order.
                                  std::lock_guard<CMutexLock> g(m_streamLock);
                                  m_streams[entered] = stream;
                                });
  if (rc != 0) {
    // On failure the stream gives up this wrapper, so it holds no pointer to it afterwards.
    stream->DetachWrapper();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- streams

CRefObj<CUDPLibStream> CUDPLibWrapper::FindStream(const SOCK_INDEX& key) {
  std::lock_guard<CMutexLock> g(m_streamLock);
  auto it = m_streams.find(key);
  // A missing key gives an empty reference.
  return it == m_streams.end() ? CRefObj<CUDPLibStream>() : it->second;
}

CRefObj<CUDPLibStream> CUDPLibWrapper::TakeStream(const SOCK_INDEX& key) {
  std::lock_guard<CMutexLock> g(m_streamLock);
  auto it = m_streams.find(key);
  // Removing the stream means that any later hook for the same key finds nothing.
  if (it == m_streams.end()) return CRefObj<CUDPLibStream>();
  CRefObj<CUDPLibStream> stream = std::move(it->second);
  m_streams.erase(it);
  return stream;
}

CRefObj<CUDPLibStream> CUDPLibWrapper::AdoptConnection(CSockItem* item, IBaseStream::StreamType type) {
  SOCK_INDEX key = item->index;
  // Checked here without the lock to refuse early, and again at the map insert, since Stop may
  // clear the map in between.
  if (!m_listening.load()) {
    // A stream made now (during Stop) would never be ended: Close calls no
    // hooks. The connection goes instead.
    CUdpStack::Disconnect(key);
    return CRefObj<CUDPLibStream>();
  }
  CUDPLibStream::StreamType record;
  record.type = type;
  record.address = CUDPLibStream::MakeAddress(*item);
  record.wrapper = this;
  CRefObj<CUDPLibStream> stream;
  // A stream that cannot be created leaves the connection as it is.
  if (!CreateStream(stream, record) || !stream) return CRefObj<CUDPLibStream>();
  stream->SetMaxUnreadBytes(m_params.max_unread_bytes);
  stream->SetStreamName(LocalName().c_str());
  bool entered = false;
  {
    std::lock_guard<CMutexLock> g(m_streamLock);
    // The second check is the one that matters, made under the lock that Stop swaps the map under.
    if (m_listening.load()) {
      m_streams[key] = stream;
      entered = true;
    }
  }
  // Lost the race with Stop: the stream lets go of the wrapper and the connection is closed.
  if (!entered) {
    stream->DetachWrapper();
    CUdpStack::Disconnect(key);
    return CRefObj<CUDPLibStream>();
  }
  return stream;
}

// ---------------------------------------------------------------- hooks

void CUDPLibWrapper::OnConnectOK(CSockItem* item, unsigned accepted) {
  // Keyed as the punch thread is: the peer's address and the UDP port this
  // connection really sends to (behind a port-mapping NAT the key's peer
  // port, taken from the header, is another).
  StopP2PHolePunchThread(item->index.ip, item->peer_port, nullptr, 0);
  // The engine's index, used only in log lines.
  const int index = static_cast<int>(item->index.index);
  CRefObj<CUDPLibStream> stream = FindStream(item->index);
  // A stream found here is one that Connect entered; it is given the reported address and marked
  // connected.
  if (stream) {
    stream->SetConnectedAddress(CUDPLibStream::MakeAddress(*item), this);
    OnConnect(stream);
    return;
  }
  // A connection with no stream is adopted: as accepted when the engine says it was accepted,
  // otherwise as connecting.
  if (accepted) {
    stream = AdoptConnection(item, IBaseStream::accepted);
    if (!stream) {
      // Failures are logged only while listening; after Stop they are expected.
      if (m_listening.load()) {
        CLogRateLimit::network().write("", "udp accept failed", LOG_LEVEL_ERROR,
                                       "[udpwrapper] Fail to create a new stream @ %d", index);
      }
      return;
    }
    // Any peer's connection, before it has said what it is: a line a minute.
    CLogRateLimit::network().write("", "udp accept", LOG_LEVEL_INFO, "[udpwrapper] create a new stream, accept @ %d",
                                   index);
    OnAccept(stream);
    return;
  }
  stream = AdoptConnection(item, IBaseStream::connecting);
  if (!stream) {
    if (m_listening.load()) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpwrapper] Fail to create stream @ %d", index);
    }
    return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] creat a new stream, connected @ %d", index);
  OnConnect(stream);
}

void CUDPLibWrapper::OnRecieve(CSockItem* item, const char* data, int len) {
  // Data on a connection with no stream adopts it as accepted.
  CRefObj<CUDPLibStream> stream = FindStream(item->index);
  if (stream) {
    stream->PushData(data, static_cast<unsigned>(len));
    return;
  }
  stream = AdoptConnection(item, IBaseStream::accepted);
  if (!stream) {
    if (m_listening.load()) {
      CLogRateLimit::network().write("", "udp accept failed", LOG_LEVEL_ERROR,
                                     "[udpwrapper] Fail to create a new stream @ %d", static_cast<int>(item->index.index));
    }
    return;
  }
  // The message is queued before OnAccept, so the handler's first read already finds it.
  stream->PushData(data, static_cast<unsigned>(len));
  OnAccept(stream);
}

void CUDPLibWrapper::OnSendOk(CSockItem* item, unsigned, const char* buf) {
  CRefObj<CUDPLibStream> stream = FindStream(item->index);
  if (!stream) return;
  // The engine's hold on the buffer is dropped before PopData completes the write.
  stream->ReleaseSendBuf(buf);
  stream->PopData(buf);
}

void CUDPLibWrapper::OnSendFailed(CSockItem* item, unsigned, const char* buf, unsigned, unsigned) {
  // The disconnection that follows ends the stream.
  CRefObj<CUDPLibStream> stream = FindStream(item->index);
  // Only the buffer hold is dropped here; the write itself never completes.
  if (stream) stream->ReleaseSendBuf(buf);
}

void CUDPLibWrapper::OnDisconnect(CSockItem* item, unsigned reason) {
  // Every accepted connection ends so: a line a minute, as its accept.
  CLogRateLimit::network().write("", "udp disconnect reason", LOG_LEVEL_INFO, "[udpwrapper] disconnect reason : %u",
                                 reason);
  // Taken out of the map first, so that later hooks for this key find no stream.
  CRefObj<CUDPLibStream> stream = TakeStream(item->index);
  if (!stream) return;
  CLogRateLimit::network().write("", "udp disconnect", LOG_LEVEL_INFO, "[udpwrapper] Disconnect %s:%u @ %d",
                                 IpText(item->index.ip).c_str(), unsigned(item->index.peer_port),
                                 static_cast<int>(item->index.index));
  stream->Disconnect(0);
  // Whatever buffer the stream still holds is dropped, since the engine will report no more for
  // it.
  stream->ReleaseSendBuf(nullptr);
}

void CUDPLibWrapper::OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int size) {
  // Once the destructor has started, unknown datagrams are ignored.
  if (m_stopping.load()) return;
  const uint32_t ip_n = address2ip(ip);
  CRefObj<CForwardHandshake> answered;
  {
    std::lock_guard<CMutexLock> g(m_punchLock);
    // Any datagram from a running handshake's peer address and port counts as its answer, whatever
    // it contains; the entry is removed under the lock.
    auto it = m_handshakes.find(Key(ip_n, port));
    if (it != m_handshakes.end() && it->second->IsRunning()) {
      answered = std::move(it->second);
      m_handshakes.erase(it);
    }
  }
  if (answered) {
    // Marked answered before it is stopped.
    answered->MarkAnswered();
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] receive forward handshake message from %s:%u,size %d", ip,
                                port, size);
    answered->StopNow();
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] forward handshake thread stop %s:%u", ip, port);
    return;
  }
  // Three bytes or fewer cannot hold the four-byte tag.
  if (size <= 3) {
    CLogRateLimit::network().write(ip, "udpwrapper short", LOG_LEVEL_ERROR,
                                   "[udpwrapper] receive unknown message from %s:%u,size %d", ip, port, size);
    return;
  }
  if (!IsPunchTag(data)) {
    CLogRateLimit::network().write(ip, "udpwrapper unknown", LOG_LEVEL_WARNING,
                                   "[udpwrapper] Drop the received unkownmessage %s:%u,size %d\r\n", ip, port, size);
    return;
  }
  // A tagged datagram shorter than kPunchMinLength is logged and dropped.
  if (size < quorv::udp::kPunchMinLength) {
    CLogRateLimit::network().write(ip, "udpwrapper short hello", LOG_LEVEL_ERROR,
                                   "[udpwrapper] receive invalid P2P_STUNE_MSG message from %s:%u,size %d", ip, port,
                                   size);
    return;
  }
  // A hello from the peer stops the punch thread keyed by the sender's address and port.
  StopP2PHolePunchThread(ip_n, port, data, size);
}

// ---------------------------------------------------------------- sending

bool CUDPLibWrapper::Send(CRefObj<CUDPLibStream>& stream, const void* buf, unsigned len, bool reliable) {
  if (!stream || !buf || len == 0) return false;
  // Held until the engine reports the bytes done, failed or the
  // connection gone.
  stream->AddRefSendBuf();
  SOCK_INDEX key = stream->Index();
  unsigned id = kDefaultMessageId;
  // A nonzero result from SendTo is a refusal, and the hold just taken is released.
  if (SendTo(const_cast<void*>(buf), static_cast<int>(len), key, id, reliable) != 0) {
    stream->ReleaseSendBuf(buf);
    return false;
  }
  return true;
}

bool CUDPLibWrapper::UDPLibSend(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) {
  return Send(stream, buf, len, true);
}

bool CUDPLibWrapper::UDPLibSendNoAck(CRefObj<CUDPLibStream> stream, const void* buf, unsigned len) {
  return Send(stream, buf, len, false);
}

void CUDPLibWrapper::UDPLibDisconnect(CRefObj<CUDPLibStream> stream) {
  if (!stream) return;
  SOCK_INDEX key = stream->Index();
  // Closing by key; the engine's OnDisconnect hook then ends the stream's entry.
  CUdpStack::Disconnect(key);
}

bool CUDPLibWrapper::LastRecvState(CRefObj<CUDPLibStream> stream, unsigned long& received, unsigned long& total) {
  if (!stream) return false;
  SOCK_INDEX key = stream->Index();
  unsigned r = 0, t = 0;
  // The engine's unsigned counts are copied into the caller's wider types only on success.
  if (!GetLastState(key, r, t)) return false;
  received = r;
  total = t;
  return true;
}

bool CUDPLibWrapper::GetTotalTraffic(CRefObj<CUDPLibStream> stream, unsigned long long& received,
                                     unsigned long long& sent) {
  if (!stream) return false;
  SOCK_INDEX key = stream->Index();
  return CUdpStack::GetTotalTraffic(key, received, sent);
}

// ---------------------------------------------------------------- hole punching

template <class T, class Log>
CRefObj<T> CUDPLibWrapper::Enter(std::map<uint64_t, CRefObj<T>>& map, uint64_t key, CRefObj<T> thread, Log log) {
  std::vector<CRefObj<T>> dropped;
  bool entered = false;
  {
    std::lock_guard<CMutexLock> g(m_punchLock);
    // Finished threads are purged from the map on each entry, and stopped outside the lock.
    for (auto it = map.begin(); it != map.end();) {
      if (!it->second->IsRunning()) {
        dropped.push_back(std::move(it->second));
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    // Checked under the lock the destructor takes the maps with: a thread
    // entered here is one the destructor will stop.
    if (!m_stopping.load()) {
      log();
      // A thread already under the same key is replaced, and stopped below.
      CRefObj<T>& slot = map[key];
      if (slot) dropped.push_back(std::move(slot));
      slot = thread;
      entered = true;
    }
  }
  // A replaced thread that still runs stops at once, outside the lock.
  for (auto& d : dropped) d->StopNow();
  // Refused during destruction: the new thread is stopped here, since the destructor will never
  // see it.
  if (!entered) {
    thread->StopNow();
    return CRefObj<T>();
  }
  return thread;
}

CRefObj<CP2PHolePunchThread> CUDPLibWrapper::P2PHolePunch(const char* ip1, unsigned port1, const char* ip2,
                                                          unsigned port2, const P2P_STUNE_MSG2& msg, unsigned rounds,
                                                          bool flag, ITask* task) {
  // Nothing is started once the destructor has begun, nor without a first address.
  if (m_stopping.load() || !ip1) return CRefObj<CP2PHolePunchThread>();
  CRefObj<CP2PHolePunchThread> thread(new CP2PHolePunchThread(this, ip1, port1, ip2, port2, msg, rounds, flag, task,
                                                              m_params.punch_send_pause_ms,
                                                              m_params.punch_round_pause_ms));
  // A thread that fails to run is never entered into the map.
  if (!thread->Run()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpwrapper] fail to run hole punch thread");
    return CRefObj<CP2PHolePunchThread>();
  }
  // Keyed by the first address and port, the same key that OnConnectOK and the hello path look up.
  return Enter(m_punches, Key(address2ip(ip1), port1), std::move(thread),
               [&] { flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] P2PHolePunch %s:%u", ip1, port1); });
}

void CUDPLibWrapper::StopP2PHolePunchThread(unsigned ip, unsigned port, const char*, int) {
  if (m_stopping.load()) return;
  CRefObj<CP2PHolePunchThread> thread;
  {
    std::lock_guard<CMutexLock> g(m_punchLock);
    auto it = m_punches.find(Key(ip, port));
    // A reference is copied under the lock, so the thread stays alive while it is used outside the
    // lock.
    if (it != m_punches.end()) thread = it->second;
  }
  // Only a thread still running answers with one more round: answering
  // every hello would bounce hellos between two stopped peers for ever.
  if (!thread || !thread->IsRunning()) return;
  // One more round of hellos lets the peer's own punch thread see an answer before this thread
  // stops.
  thread->SendRound();
  thread->StopNow();
}

CRefObj<CForwardHandshake> CUDPLibWrapper::ForwardHandshake(unsigned long ip, unsigned short port, const char* data,
                                                            unsigned long len, unsigned tries) {
  if (m_stopping.load()) return CRefObj<CForwardHandshake>();
  CRefObj<CForwardHandshake> thread(
      new CForwardHandshake(this, ip, port, data, len, tries, m_params.handshake_pause_ms));
  if (!thread->Run()) return CRefObj<CForwardHandshake>();
  // Keyed by the peer's address and port, as OnRecieveUnkownMsg looks it up.
  return Enter(m_handshakes, Key(static_cast<uint32_t>(ip), port), std::move(thread), [&] {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] ForwardHandshake %s:%u",
                                IpText(static_cast<uint32_t>(ip)).c_str(), unsigned(port));
  });
}
