/*
 * Turns each virtual stream of a forward tunnel into a relayed classification. OnAccept installs a
 * CHttpDecideTcpClientType over the stream with the tunnel's name and endpoint. OnConnect and each
 * OnAccept end with another Accept call, so virtual streams are taken one after another. When the
 * tunnel goes down it is removed from the registration handler's streams.
 */
#include "remote/accept/multiplex_acceptor.h"

#include "core/base/file_log.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/endpoint/remt_ctrl_client.h"

CMultiplexAcceptor::CMultiplexAcceptor(IBaseStream& carrier) : CMultiplexHandler(carrier) {}

bool CMultiplexAcceptor::OnConnect() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Acceptor] TCP forward server %s connected", Carrier().GetPeerName());
  return Accept(nullptr, nullptr);
}

bool CMultiplexAcceptor::OnAccept(IBaseStream* stream) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor] accept new TCP connection %s", stream->GetPeerName());
  // Without an endpoint the stream is closed, yet accepting goes on.
  if (m_pCore == nullptr) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Acceptor] assertion failed: m_pCore!=NULL");
    stream->Disconnect(0);
  } else {
    StreamDecorator<CHttpDecideTcpClientType>(stream, m_pCore, m_name, CHttpDecideTcpClientType::Origin::kRelayed);
  }
  return Accept(nullptr, nullptr);
}

bool CMultiplexAcceptor::OnDisconnect() {
  // HadConnected tells a tunnel that was up apart from one whose connect failed; only the log
  // differs.
  if (Carrier().HadConnected()) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Acceptor] TCP forward server %s disconnected",
                                Carrier().GetPeerName());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Acceptor] TCP forward server connect failed");
  }
  if (m_pCore) {
    CRefObj<CRemtCtrlHandler> handler = m_pCore->RegistrationHandler();
    if (handler) handler->EraseStream(&Carrier());
  }
  return true;
}
