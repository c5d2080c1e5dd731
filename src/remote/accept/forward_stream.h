// velk::CForwardStream: a pass-through decorator over an accepted stream
// whose only change is the peer name: the handlers above it (plugin streams,
// the raw HTTP stream, a multi-channel stream's channel) see the name the
// classification gave the connection (a controller's address for a relayed
// tunnel) instead of the inner stream's.
// Built with StreamDecorator over the accepted stream; requests, user data,
// properties and thread-safety are the inner stream's. Notifications run on
// the inner stream's thread; the name is set before the first
// notification is passed on and not changed afterwards.
#pragma once

#include <string>

#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"

namespace velk {

class CForwardStream : public CStreamInterfaceProxy,
                       public IBaseStream::IStatusImpl,
                       public IBaseStream::IBaseHandler,
                       public CHandlerImpl {
 public:
  explicit CForwardStream(IBaseStream& inner);
  CForwardStream(const CForwardStream&) = delete;
  CForwardStream& operator=(const CForwardStream&) = delete;

  void SetPeerName(const std::string& name) { m_peerName = name; }

  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }

  bool IsConnect_impl() const override { return m_inner->IsConnect(); }
  bool IsClosed_impl() const override { return m_inner->IsClosed(); }
  bool HadConnected_impl() const override { return m_inner->HadConnected(); }
  StreamType GetStreamType_impl() const override { return m_inner->GetStreamType(); }
  const char* GetStreamName_impl() const override { return m_inner->GetStreamName(); }
  const char* GetPeerName_impl() const override { return m_peerName.c_str(); }

  using IBaseStream::IBaseHandler::Handle;
  // Passes the inner stream's notification on unchanged, with this stream as
  // the stream; ignored while no handler is installed here.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

 private:
  std::string m_peerName;
};

}  // namespace velk
