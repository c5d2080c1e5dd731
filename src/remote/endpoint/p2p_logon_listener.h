// The receivers of the P2P server logons that answer a controller's address
// query. CP2PEventListener writes the answer on the query stream, at most
// once: "HTTP/1.1 200 OK" with the access-address text when the server
// registered the host, "HTTP/1.1 400 Bad Request" when the logon failed. A
// logon over UDP and the TCP logon that replaces it share one answered flag,
// so the query gets one answer whichever thread reports first.
// CRemtCtrlClient::CP2PStreamListener adds what happens when the logon's
// connection to the server ends: a UDP logon still unanswered falls back to
// TCP, a TCP one answers 400, and the endpoint forgets the query's logons.
//
// When the last reference goes, an answered query stream is closed once the
// answer has gone out: the query lasts as long as its logon. (A logon that
// could not start leaves the refusal and the close to its caller, and a UDP
// logon that handed its query to a TCP fallback leaves it to the fallback,
// which may have answered and still last.)
//
// Threading: the events come on the thread of the logon's connection (the
// reliable-UDP stack's for a UDP logon, the endpoint's reactor for a TCP
// one); the answered flag is atomic, the rest is set at construction.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/base/reference.h"
#include "core/stream/stream.h"
#include "remote/endpoint/p2p_event_listener.h"
#include "remote/endpoint/remt_ctrl_client.h"

class CP2PEventListener : public IP2PEventListener, public CReference {
 public:
  // Shared between a UDP logon and its TCP fallback; true once answered.
  using AnsweredFlag = std::shared_ptr<std::atomic<bool>>;

  CP2PEventListener(CRefObj<IBaseStream> query, std::string udp_server, std::string http_server, std::string sid,
                    int mode, int kind, AnsweredFlag answered = nullptr);
  ~CP2PEventListener() override;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  // Write the 200 answer or the 400 refusal unless the query was answered
  // already; true when this call wrote.
  bool OnP2PLogOK(unsigned int index, const char* server) override;
  bool OnP2PLogFailed() override;
  bool OnP2PStreamDisconnect() override { return false; }

  // The access-address text with the server's address `ip`, or with the
  // configured server names (index "." server).
  std::string GenerateP2PIPAddress(unsigned int index, const char* ip) const;
  std::string GenerateP2PDomainAddress(unsigned int index) const;

  bool Answered() const { return m_answered->load(); }
  const AnsweredFlag& SharedAnswered() const { return m_answered; }

  // The refusal as written on the query stream.
  static const char kRefusal[];

 protected:
  // Writes `reply` when the query is still unanswered; true when it wrote.
  bool AnswerOnce(const std::string& reply);

  AnsweredFlag m_answered;
  // Set once a fallback logon took the query over; the query is then not
  // this receiver's to close.
  std::atomic<bool> m_handedOver{false};
};

class CRemtCtrlClient::CP2PStreamListener : public CP2PEventListener {
 public:
  // `endpoint` outlives every logon it starts.
  CP2PStreamListener(CRemtCtrlClient* endpoint, CRefObj<IBaseStream> query, std::string udp_server,
                     std::string http_server, std::string sid, int mode, int kind, AnsweredFlag answered = nullptr);

  // The logon's connection ended: falls back or answers 400, then forgets
  // the query's logons. True.
  bool OnP2PStreamDisconnect() override;

 private:
  CRemtCtrlClient* m_endpoint;
};
