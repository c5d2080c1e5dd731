// The classification of a stream accepted from a UDP peer by its first
// message: byte 4 of the 8-byte message header is 244 for the multi-channel
// hello (48 bytes, consumed; bytes 16-47 the session id up to the first zero
// byte), anything else starts a P2P plugin stream that reads every byte
// itself. A first message under 8 bytes closes the stream, as does a peer the
// address filter refuses or one that stays silent past the endpoint's
// deadline.
// Lifetime and threading: the decider is the stream's handler, built with
// StreamDecorator, and acts once, on the stream's thread (the reliable-UDP
// stack's thread for a UDP stream).
#pragma once

#include <cstdint>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "remote/accept/accept_deadline.h"
#include "remote/plugin/write_no_ack.h"

class CRemtCtrlClient;

class CDecideMultiChannelClient : public IBaseStream::IBaseHandler {
 public:
  static constexpr unsigned long kHeaderBytes = 8;   // MESSAGE_HEADER
  static constexpr unsigned long kHelloBytes = 48;   // the multi-channel hello
  static constexpr unsigned kHelloMark = 244;        // byte 4 of a hello
  static constexpr unsigned long kHelloIdOffset = 16;

  explicit CDecideMultiChannelClient(IBaseStream& stream);
  CDecideMultiChannelClient(const CDecideMultiChannelClient&) = delete;
  CDecideMultiChannelClient& operator=(const CDecideMultiChannelClient&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  // Installs the handler of a plugin stream; the peeked bytes stay unread.
  virtual void DecideP2PStream(IBaseStream* stream) = 0;
  // Binds the stream to the multi-channel stream of `id`, or closes it.
  virtual void DecideMultiChannelStream(IBaseStream* stream, const char* id) = 0;
  // client_connect, before anything is read; false: the stream was closed.
  virtual bool OnConnect() { return true; }
  virtual void OnDisconnect() {}

 protected:
  IBaseStream& m_stream;  // the decider lives as its handler

 private:
  // Passes client_connect to the handler installed in place of this one.
  void ConnectNext();

  bool m_decided = false;
  CRefObj<IBuffer> m_buffer;
};

class CHttpDecideUdpClientType : public CDecideMultiChannelClient {
 public:
  // `no_ack` (the stream's unacknowledged writer) lives as long as the stream.
  CHttpDecideUdpClientType(IBaseStream& stream, CRemtCtrlClient* endpoint, IWriteNoAck* no_ack);

  void DecideP2PStream(IBaseStream* stream) override;
  void DecideMultiChannelStream(IBaseStream* stream, const char* id) override;

 protected:
  bool OnConnect() override;
  void OnDisconnect() override;

 private:
  void Settle();

  CRemtCtrlClient* m_endpoint;  // outlives every stream
  IWriteNoAck* m_noAck;
  CRefObj<CAcceptDeadline> m_deadline;
};
