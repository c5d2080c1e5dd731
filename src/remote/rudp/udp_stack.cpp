/*
 * Runs the engine's socket lifecycle and its datagram dispatch. Open makes the key pair once,
 * binds a socket (choosing a port from a process-wide sequence for port 0), publishes it under
 * m_socketLock and starts the network thread; Close takes these down again. Datagrams read on the
 * network thread come through OnDatagram, which parses each one and routes it to its connection by
 * SOCK_INDEX. A connect request instead passes the admission caps and becomes a new connection.
 * Operations from any thread find their connection in the table and run under its mutex, and every
 * send shares the same bounded wait for a full send buffer.
 */
#include "remote/rudp/udp_stack.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/base/file_log.h"
#include "jingle/ref_count.h"
#include "jingle/time_utils.h"
#include "remote/rudp/udp_connection.h"
#include "remote/rudp/udp_socket.h"

using namespace quorv::rudp;

namespace {

constexpr int kRsaBits = 1024;
// Port 0 picks start in 15111..15207 (the counter modulo 97, plus 15111) and step by 111 while at
// most 65534; a counter of 200 gives 200 % 97 = 6, so 15117, 15228, 15339 and so on.
constexpr uint32_t kFirstPort = 15111;
constexpr uint32_t kPortSpread = 97;
constexpr uint32_t kPortStep = 111;
constexpr uint32_t kLastPort = 65534;
// A full send buffer is waited out in slices, at most this long in all.
constexpr int kWritableSliceMs = 20;
// With 20 ms slices a sender waits about one second in all before giving up.
constexpr int kWritableSlices = 50;

// The process-wide port sequence of Open(port 0): starts at the time.
uint32_t NextPortCounter() {
  // call_once seeds the counter with the current time on the first call only; each call then
  // returns the next value, so repeated Opens move through the sequence.
  static std::once_flag once;
  static std::atomic<uint32_t> counter{0};
  std::call_once(once, [] { counter.store(static_cast<uint32_t>(std::time(nullptr))); });
  return ++counter;
}

// Null text is refused rather than parsed.
bool ParseAddress(const char* text, uint32_t* ip_host) {
  return text && talk_base::SocketAddress::StringToIP(text, ip_host);
}

}  // namespace

void CUdpStack::NetworkThread::Run() {
  // The owner's hook runs first on the network thread, before any message or read is handled;
  // ProcessMessages then runs until the thread is stopped.
  m_stack->OnMsgThreadBegin();
  ProcessMessages(talk_base::kForever);
}

// m_random is declared before m_rsa, so it already exists when its address is handed over;
// m_thread keeps the pointer and is not started here.
CUdpStack::CUdpStack() : m_rsa(&m_random), m_thread(this) {}

CUdpStack::~CUdpStack() { Close(); }

// Under m_openLock an open stack is closed first, so a second Open rebinds instead of leaving the
// old socket and thread running.
int CUdpStack::Open(unsigned short& port, const char* ip, unsigned, unsigned) {
  std::lock_guard<std::mutex> g(m_openLock);
  if (m_open.load()) Close();
  // The key pair is made once per stack: m_pem stays filled across Close, so a reopen reuses it.
  // The PEM buffer is copied and then freed with delete[].
  if (m_encrypt && m_pem.empty()) {
    char* pem = nullptr;
    int len = m_rsa.initialize(true, kRsaBits) ? m_rsa.pem_output_public_key(&pem) : 0;
    if (len <= 0) return kErrOpenFailed;
    m_pem.assign(pem, size_t(len));
    delete[] pem;
  }
  uint32_t bind_ip = 0;
  // A null or empty ip leaves bind_ip 0, meaning all addresses; only text that fails to parse is
  // an error.
  if (ip && *ip && !ParseAddress(ip, &bind_ip)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpstack] open socket failed @ %d", 80);
    return kErrOpenFailed;
  }
  std::unique_ptr<talk_base::AsyncSocket> raw = m_thread.socketserver()->CreateAsyncSocket(SOCK_DGRAM);
  if (!raw) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpstack] open socket failed @ %d", 80);
    return kErrOpenFailed;
  }
  talk_base::scoped_refptr<UdpSocket> socket(new talk_base::RefCountedObject<UdpSocket>(std::move(raw), this));
  // Each failure return below drops the only reference to the new socket, which was neither
  // started nor published.
  if (port != 0) {
    if (socket->Bind(talk_base::SocketAddress(bind_ip, port)) != 0) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpstack] open socket failed @ %d", 80);
      return kErrOpenFailed;
    }
  } else {
    bool bound = false;
    // Candidates are tried in turn until one binds; if none in the range does, Open fails.
    for (uint32_t candidate = NextPortCounter() % kPortSpread + kFirstPort; candidate <= kLastPort;
         candidate += kPortStep) {
      if (socket->Bind(talk_base::SocketAddress(bind_ip, int(candidate))) == 0) {
        bound = true;
        break;
      }
    }
    if (!bound) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[udpstack] open socket failed @ %d", 71);
      return kErrOpenFailed;
    }
  }
  // Buffers are set and the read signal connected before the socket is published under
  // m_socketLock.
  socket->SetBuffers(m_params.socket_buffer_bytes);
  socket->Start();
  {
    std::lock_guard<std::mutex> s(m_socketLock);
    m_socket = socket;
    // Installing a new socket releases one retired by a Close on the network thread, now outside
    // that socket's read signal.
    m_retired = nullptr;
  }
  // m_open is set before the thread starts because OnRead stops reading as soon as IsOpen is
  // false.
  m_open.store(true);
  // If the thread cannot start, the socket is unpublished again and goes with its last reference.
  if (!m_thread.Start()) {
    m_open.store(false);
    std::lock_guard<std::mutex> s(m_socketLock);
    m_socket = nullptr;
    return kErrOpenFailed;
  }
  return 0;
}

int CUdpStack::Close() {
  // Clearing m_open first ends OnRead's pass and the send-buffer waits of SendDatagram and
  // SendDatagrams.
  m_open.store(false);
  // Joins the thread, except on the thread itself (a hook), which only quits.
  m_thread.Stop();
  talk_base::scoped_refptr<UdpSocket> socket;
  {
    std::lock_guard<std::mutex> s(m_socketLock);
    // Once the socket is moved out, Socket() returns null and sends fail at once.
    socket = std::move(m_socket);
    if (socket) {
      socket->Close();
      // Inside the socket's own read signal it must stay whole until later.
      if (OnNetworkThread()) m_retired = socket;
    }
  }
  // Table entries are collected first; queued thread messages are cleared only from another
  // thread, and the connection references are dropped last.
  std::vector<CConnectionManager::ConnectionRef> dropped = m_table.Clear();
  if (!OnNetworkThread()) m_thread.Clear(nullptr);
  dropped.clear();  // no hooks: connections just go (a running one stays held by its caller)
  return 0;
}

// The last argument is unused; Open's extra arguments take their defaults.
int CUdpStack::Reset(unsigned short& port, const char* ip, unsigned) {
  Close();
  return Open(port, ip);
}

// Returns a reference so the caller can use the socket outside the lock even if Close runs
// meanwhile.
talk_base::scoped_refptr<UdpSocket> CUdpStack::Socket() const {
  std::lock_guard<std::mutex> s(m_socketLock);
  return m_socket;
}

talk_base::SocketAddress CUdpStack::GetLocalAddress() const {
  talk_base::scoped_refptr<UdpSocket> socket = Socket();
  return socket ? socket->GetLocalAddress() : talk_base::SocketAddress();
}

bool CUdpStack::SendDatagram(const void* data, size_t len, const talk_base::SocketAddress& to) {
  talk_base::scoped_refptr<UdpSocket> socket = Socket();
  if (!socket) return false;
  // A send that keeps blocking is tried at slices 0 through 50 with a 20 ms wait between tries,
  // then fails; an error other than blocking fails at once.
  for (int slice = 0;; ++slice) {
    if (socket->SendTo(data, len, to) >= 0) return true;
    // A full send buffer is waited out: dropping a part here would cost a
    // whole resend round later.
    if (!socket->LastSendBlocked() || slice >= kWritableSlices || !m_open.load()) return false;
    socket->WaitWritable(kWritableSliceMs);
  }
}

bool CUdpStack::SendDatagrams(const talk_base::AsyncSocket::OutDatagram* items, size_t n,
                              const talk_base::SocketAddress& to) {
  talk_base::scoped_refptr<UdpSocket> socket = Socket();
  if (!socket) return false;
  // The slice count covers the whole batch and is not reset by progress, so all waits together
  // stay within the cap; a partial send continues with the remaining items.
  int slice = 0;
  while (n > 0) {
    const int sent = socket->SendBatch(items, n, to);
    if (sent > 0) {
      items += sent;
      n -= size_t(sent);
      continue;
    }
    if (!socket->LastSendBlocked() || slice++ >= kWritableSlices || !m_open.load()) return false;
    socket->WaitWritable(kWritableSliceMs);
  }
  return true;
}

// A failed compare_exchange_weak reloads now and the budget is checked again. Example: with a 64
// MiB budget and 60 MiB reserved, 8 MiB is refused and nothing changes.
bool CUdpStack::ReserveReassembly(uint64_t bytes) {
  uint64_t now = m_reassembly.load();
  do {
    if (now + bytes > m_params.reassembly_budget) return false;
  } while (!m_reassembly.compare_exchange_weak(now, now + bytes));
  return true;
}

// ---------------------------------------------------------------- receiving

void CUdpStack::OnDatagram(const uint8_t* data, size_t len, const talk_base::SocketAddress& from) {
  DatagramView v;
  // Only kValid datagrams go further: foreign ones go to the owner's hook, corrupt and malformed
  // ones are dropped.
  switch (ParseDatagram(data, len, &v)) {
    case DatagramKind::kForeign: {
      std::string ip = from.IPAsString();
      // The text is cut to 15 characters and always ends in a NUL, which fits any dotted IPv4
      // address.
      char text[16] = {};
      std::strncpy(text, ip.c_str(), sizeof text - 1);
      OnRecieveUnkownMsg(from.port(), text, reinterpret_cast<const char*>(data), static_cast<int>(len));
      return;
    }
    case DatagramKind::kCorrupt:
      std::printf("validate_crc failed, UdpSocket::OnRead type %d\n", int(data[5]));
      return;
    case DatagramKind::kMalformed:
      return;
    case DatagramKind::kValid:
      break;
  }
  if (v.head.type == UDP_CONNECT_REQ) {
    OnConnectRequest(v, len, from);
    return;
  }
  // The key is the sender's IP in network order plus the header's ports and the index it
  // addresses.
  SOCK_INDEX key{htonl(from.ip()), v.head.dst_port, v.head.src_port, v.head.dst_index};
  CConnectionManager::ConnectionRef conn = m_table.Find(key);
  if (!conn) return;
  // Traffic is counted before the connection's mutex is taken.
  conn->CountReceived(len);
  talk_base::CritScope lock(&conn->lock());
  conn->OnDatagram(v);
}

void CUdpStack::OnConnectRequest(const DatagramView& v, size_t wire_len, const talk_base::SocketAddress& from) {
  const uint32_t ip = htonl(from.ip());
  CConnectionManager::ConnectionRef found;
  SOCK_INDEX key;
  // A request matching an existing connection only counts its bytes; one that matches nothing
  // usable is ignored.
  switch (m_table.MatchRequest(ip, v.head.dst_port, v.head.src_port, &found, &key)) {
    case CConnectionManager::RequestMatch::kRepeat:
      found->CountReceived(wire_len);  // a repeat still widens the answer budget
      return;
    case CConnectionManager::RequestMatch::kNone:
      return;
    case CConnectionManager::RequestMatch::kNew:
      break;
  }
  const uint64_t now = talk_base::Time();
  // A full cap gives way to this request at most a few times (its address's
  // oldest, then the table's).
  for (int tries = 0;; ++tries) {
    CConnectionManager::ConnectionRef oldest;
    const CConnectionManager::Admission admission = m_table.AdmitFrom(ip, now, m_params, &oldest);
    if (admission == CConnectionManager::Admission::kYes) break;
    // AdmitFrom is asked at most three times; after each answer that is neither yes nor no, the
    // oldest connection it names is dropped if still accepting, and admission is asked again.
    if (admission == CConnectionManager::Admission::kNo || tries == 2) return;
    talk_base::CritScope old_lock(&oldest->lock());
    if (oldest->LiveState() == UDP_STATE_ACCEPTING) oldest->Drop();
  }
  CConnectionManager::ConnectionRef conn(
      new talk_base::RefCountedObject<CConnection>(this, key, from, false, UDP_ENCRYPT_NONE));
  conn->CountReceived(wire_len);
  // Its mutex is taken before Insert, so none of its hooks can run until AcceptRequest has
  // decided; a refusal drops it at once.
  talk_base::CritScope lock(&conn->lock());
  std::vector<CConnectionManager::ConnectionRef> released;
  if (!m_table.Insert(conn, true, now, &released)) return;
  // Connections the table released are freed here, while the new connection's mutex is still held.
  released.clear();
  if (!conn->AcceptRequest(v)) conn->Drop();
}

// ---------------------------------------------------------------- operations

int CUdpStack::SendConnectMsg(unsigned port, const char* ip, SOCK_INDEX& out, unsigned, unsigned char encrypt,
                              unsigned) {
  // Forwards with no callback.
  return SendConnectMsg(port, ip, out, 0, encrypt, 0, nullptr);
}

int CUdpStack::SendConnectMsg(unsigned port, const char* ip, SOCK_INDEX& out, unsigned, unsigned char encrypt,
                              unsigned, const std::function<void(const SOCK_INDEX&)>& entered) {
  uint32_t ip_host = 0;
  if (!m_open.load() || !ParseAddress(ip, &ip_host) || ip_host == 0 || port == 0 || port > 0xFFFF) {
    return kErrNoConnection;
  }
  const uint16_t local_port = GetLocalAddress().port();
  // RSA-AES is chosen only when the stack allows encryption and the caller asks for it; any other
  // value means no encryption.
  const uint8_t mode = (m_encrypt && encrypt == UDP_ENCRYPT_RSA_AES) ? UDP_ENCRYPT_RSA_AES : UDP_ENCRYPT_NONE;
  CConnectionManager::ConnectionRef conn(new talk_base::RefCountedObject<CConnection>(
      this, SOCK_INDEX{}, talk_base::SocketAddress(ip_host, int(port)), true, mode));
  // Locked before it enters the table: none of its hooks can run before
  // this call returns.
  talk_base::CritScope lock(&conn->lock());
  bool at_255 = false;
  std::vector<CConnectionManager::ConnectionRef> released;
  if (!m_table.InsertClient(conn, htonl(ip_host), local_port, uint16_t(port), m_params, &at_255, &released)) {
    return kErrNoConnection;
  }
  released.clear();
  if (at_255) std::printf("WARNING, nIndex > 254 in udpstack\n");
  // The key is read only after InsertClient filled in the connection's index; entered then runs
  // before StartConnect sends anything.
  out = conn->index;
  if (entered) entered(out);
  conn->StartConnect();
  return 0;
}

int CUdpStack::SendTo(void* buf, int len, SOCK_INDEX& key, unsigned& id, bool reliable) {
  if (!buf || len <= 0) return kErrNoBuffer;
  // Both checks come before the table lookup, so a bad buffer or length reports its own code even
  // for an unknown key.
  if (uint32_t(len) > kMaxMessage) return kErrTooLong;
  CConnectionManager::ConnectionRef conn = m_table.Find(key);
  if (!conn) return kErrNoConnection;
  talk_base::CritScope lock(&conn->lock());
  return conn->Send(static_cast<const char*>(buf), len, id, reliable);
}

int CUdpStack::Disconnect(SOCK_INDEX& key) {
  CConnectionManager::ConnectionRef conn = m_table.Find(key);
  if (!conn) return kErrNoConnection;
  talk_base::CritScope lock(&conn->lock());
  return conn->Disconnect();
}

// Text is parsed to host order and turned into network order for the other overload, which turns
// it back for the socket address.
int CUdpStack::SendTo(void* buf, int len, unsigned port, const char* ip) {
  uint32_t ip_host = 0;
  if (!ParseAddress(ip, &ip_host)) return kErrNoConnection;
  return SendTo(buf, len, port, htonl(ip_host), 0);
}

int CUdpStack::SendTo(const void* buf, int len, unsigned port, unsigned ip_network_order, int) {
  if (!buf || len <= 0) return kErrNoBuffer;
  // 0.0.0.0 would reach this host itself, port 0 nobody.
  if (ip_network_order == 0 || port == 0 || port > 0xFFFF) return kErrNoConnection;
  if (!SendDatagram(buf, size_t(len), talk_base::SocketAddress(ntohl(ip_network_order), int(port)))) {
    return kErrNoConnection;
  }
  return 0;
}

// Both readers take the connection's mutex like every other operation on it.
bool CUdpStack::GetLastState(SOCK_INDEX& key, unsigned& received, unsigned& total) {
  CConnectionManager::ConnectionRef conn = m_table.Find(key);
  if (!conn) return false;
  talk_base::CritScope lock(&conn->lock());
  return conn->LastState(received, total);
}

bool CUdpStack::GetTotalTraffic(SOCK_INDEX& key, unsigned long long& received, unsigned long long& sent) {
  CConnectionManager::ConnectionRef conn = m_table.Find(key);
  if (!conn) return false;
  talk_base::CritScope lock(&conn->lock());
  conn->Traffic(received, sent);
  return true;
}
