// ListenerPluginManager: what the remote client does with the endpoint's
// streams and hooked requests, as a test stand-in: hands them to the host
// event listener (registered plugin streams to OnAcceptStream, requests to
// HookHttpRequest), answering 0 for every registration.
// Header-only; a test or benchmark using it links quorv_service.
// Thread-safe as the listener is: it keeps nothing of its own.
#pragma once

#include "core/base/reference.h"
#include "remote/client/remote_client.h"
#include "service/listener/mac_client_event_listener.h"

namespace quorv::test {

class ListenerPluginManager : public IPluginManagerRaw, public CReference {
 public:
  explicit ListenerPluginManager(CMacClientEventListener* listener) : m_listener(listener) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session, const char* plugin,
                      unsigned long*) override {
    m_listener->OnAcceptStream(stream, type, session, plugin);
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) override {
    return m_listener->HookHttpRequest(request, stream, data);
  }

 private:
  CRefObj<CMacClientEventListener> m_listener;
};

}  // namespace quorv::test
