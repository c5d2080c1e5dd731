// Building the plugin stream that serves a classified connection, in one
// place for the deciders: over a TCP-like stream and over a reliable-UDP
// stream. Each answers the question the accept deadline asks afterwards: is
// the plugin logon still pending? (The endpoint puts the multi-channel plugin
// stream on each new multi-channel stream itself.)
// Runs on the thread that classified the stream, before the plugin stream is
// told of the connection.
#pragma once

#include <functional>
#include <string>

#include "core/stream/stream.h"
#include "remote/plugin/write_no_ack.h"

class CMultiChannelStream;
class CRemtCtrlClient;

// The plugin stream of a forward or TCP-P2P connection, installed as the
// handler of `stream` and told of the connection. `relayed`: the connection
// came through a tunnel the registration channel opened, and its logon needs
// no session. `logged_in` (may be empty) is called once the logon is
// admitted.
std::function<bool()> InstallTcpPluginStream(IBaseStream* stream, CRemtCtrlClient* endpoint, bool relayed,
                                             std::function<void()> logged_in = nullptr);
// The plugin stream of a P2P connection over reliable UDP, with the stream's
// no-ack writer, installed; the caller then tells it of the connection.
std::function<bool()> InstallP2PPluginStream(IBaseStream* stream, CRemtCtrlClient* endpoint, IWriteNoAck* no_ack);
// The logon question for a multi-channel stream's plugin stream.
std::function<bool()> MultiChannelLogonPending(CMultiChannelStream* stream);
