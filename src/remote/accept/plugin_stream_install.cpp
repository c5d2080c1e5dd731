#include "remote/accept/plugin_stream_install.h"

#include "core/stream/stream_decorator.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/plugin/connection_plugin_streams.h"

namespace {

// The plugin stream's settings from the endpoint.
void Prepare(CPluginStream* plugin, CRemtCtrlClient* endpoint) {
  if (!endpoint) return;
  plugin->SetConnectManager(endpoint->Manager());
  plugin->SetControllerSessions(endpoint->Sessions());
}

// The plugin stream lives as the stream's decorator; the deadline that asks
// holds the stream.
std::function<bool()> LogonPending(CPluginStream* plugin) {
  return [plugin] { return !plugin->LogonDone(); };
}

IPluginManagerRaw* ManagerOf(CRemtCtrlClient* endpoint) {
  // The endpoint holds the manager for as long as it serves streams.
  return endpoint ? endpoint->PluginManager().get() : nullptr;
}

}  // namespace

std::function<bool()> InstallTcpPluginStream(IBaseStream* stream, CRemtCtrlClient* endpoint, bool relayed,
                                             std::function<void()> logged_in) {
  CTCPPluginStream* plugin = StreamDecorator<CTCPPluginStream>(stream, ManagerOf(endpoint));
  Prepare(plugin, endpoint);
  plugin->SetRelayedOrigin(relayed);
  plugin->SetLoggedInHook(std::move(logged_in));
  plugin->Handle(stream, IBaseStream::client_connect, nullptr, 0);
  return LogonPending(plugin);
}

std::function<bool()> InstallP2PPluginStream(IBaseStream* stream, CRemtCtrlClient* endpoint, IWriteNoAck* no_ack) {
  CP2PPluginStream* plugin = StreamDecorator<CP2PPluginStream>(stream, ManagerOf(endpoint));
  Prepare(plugin, endpoint);
  plugin->NoAckImpl(no_ack);
  return LogonPending(plugin);
}

std::function<bool()> MultiChannelLogonPending(CMultiChannelStream* stream) {
  auto* plugin = dynamic_cast<CPluginStream*>(stream->Handler());
  return plugin ? LogonPending(plugin) : nullptr;
}
