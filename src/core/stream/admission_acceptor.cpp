/*
 * Admits each connection a CSockAcceptor server accepts through its ConnectionCensus: TakeSeat
 * identifies the peer, only when the census bounds callers who are not admins, and asks for a
 * seat; Seat stores the seat in the stream's properties and, for a caller not seated as an admin
 * with limits set, installs a CConnectionWatch on the shared registry that the destructor cancels.
 */
#include "core/stream/admission_acceptor.h"

#include <utility>

#include "core/base/reference.h"
#include "platform/peer_credentials.h"

namespace {

// Holds a connection's seat in its stream's properties.
class SeatHolder : public CReference, public IReference {
 public:
  explicit SeatHolder(std::unique_ptr<quorv::ConnectionCensus::Seat> seat) : m_seat(std::move(seat)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

 private:
  std::unique_ptr<quorv::ConnectionCensus::Seat> m_seat;
};

}  // namespace

// m_tag is declared before m_census, so it copies `tag` before the census moves from it.
CAdmissionAcceptor::CAdmissionAcceptor(std::string tag) : m_tag(tag), m_census(std::move(tag)) {}

CAdmissionAcceptor::~CAdmissionAcceptor() { m_watched->CancelAll(); }

void CAdmissionAcceptor::SetTimeLimits(unsigned long request_ms, unsigned long idle_ms) {
  m_requestMs = request_ms;
  m_idleMs = idle_ms;
}

bool CAdmissionAcceptor::StartListen(const char* ip, int port, ITCPTaskTracker* tracker) {
  if (!m_timer) m_timer = dynamic_cast<ITimer*>(tracker);
  return CSockAcceptor::StartListen(ip, port, tracker);
}

std::unique_ptr<quorv::ConnectionCensus::Seat> CAdmissionAcceptor::TakeSeat(IBaseStream& stream) {
  quorv::platform::PeerCredentials caller;
  if (m_census.others_bounded()) {
    const char* local = stream.GetStreamName();
    const char* peer = stream.GetPeerName();
    quorv::platform::query_tcp_peer_credentials(local ? local : "", peer ? peer : "", caller);
  }
  return m_census.admit(caller);
}

void CAdmissionAcceptor::Seat(IBaseStream& stream, std::unique_ptr<quorv::ConnectionCensus::Seat> seat) {
  // Decided before the seat is moved into the stream, since `seat` is empty afterwards.
  const bool limited = m_requestMs != 0 && !(seat && seat->admin());
  if (seat) stream.AddProperty(new SeatHolder(std::move(seat)));
  if (limited) CConnectionWatch::Install(stream, m_timer, m_watched, m_requestMs, m_idleMs, m_tag.c_str());
}
