// DirectPluginAcceptor: a TCP listener whose every accepted connection
// becomes a direct plugin stream (CTCPPluginStream, as the classification
// builds one for a direct connection) handed to `manager`, with logons
// checked against `sessions`. Set both before listening.
// Threading: the reactor's thread accepts; CloseAll runs on the test's
// thread; one mutex guards the list of streams.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/plugin/connection_plugin_streams.h"

namespace quorv::test {

class DirectPluginAcceptor : public CSockAcceptor {
 public:
  IPluginManagerRaw* manager = nullptr;
  std::shared_ptr<CControllerSessions> sessions;

  bool OnAccept(CRefObj<CSockStream> stream) override {
    CTCPPluginStream* plugin = StreamDecorator<CTCPPluginStream>(static_cast<IBaseStream*>(stream.get()), manager);
    plugin->SetControllerSessions(sessions);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_streams.push_back(stream);
    }
    return CSockAcceptor::OnAccept(stream);
  }
  void CloseAll() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& s : m_streams) s->Disconnect(0);
  }

 private:
  std::mutex m_lock;  // guards m_streams
  std::vector<CRefObj<CSockStream>> m_streams;
};

}  // namespace quorv::test
