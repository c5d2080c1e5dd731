// The plugin streams of the three kinds of connection a controlling peer
// uses: CP2PPluginStream over a reliable-UDP stream, CTCPPluginStream over a
// TCP-like stream (a direct TCP connection or a relayed virtual stream), and
// CMultiChannelPluginStream over a multi-channel stream. They add their log
// lines and the tunnel part of the event texts to CPluginStream.
// Threading as CPluginStream.
#pragma once

#include <string>

#include "remote/plugin/plugin_stream.h"

class CMultiChannelStream;
class CRemtCtrlClient;

class CP2PPluginStream : public CPluginStream {
 public:
  CP2PPluginStream(IBaseStream& stream, IPluginManagerRaw* manager);
  bool OnConnect() override;
  bool OnDisconnect() override;
  bool OnLoged() override;

 protected:
  std::string EventTail() override;
};

class CTCPPluginStream : public CPluginStream {
 public:
  CTCPPluginStream(IBaseStream& stream, IPluginManagerRaw* manager);
  bool OnConnect() override;
  bool OnDisconnect() override;
  bool OnLoged() override;

 protected:
  std::string EventTail() override;
};

// Sits on the multi-channel stream of one peer session; the endpoint builds
// it with the stream and forgets the session when it disconnects. Its logon
// needs no session while the stream's bound forward channel came through a
// tunnel the registration channel opened.
class CMultiChannelPluginStream : public CPluginStream {
 public:
  // `endpoint` and `multi_channel` (the stream this one decorates) outlive it.
  CMultiChannelPluginStream(IBaseStream& stream, CRemtCtrlClient* endpoint, CMultiChannelStream* multi_channel,
                            const std::string& id);
  bool OnConnect() override;
  bool OnDisconnect() override;
  bool OnLoged() override;

  const std::string& Id() const { return m_id; }

 protected:
  bool RelayedOrigin() override;
  std::string EventTail() override;

 private:
  CRemtCtrlClient* const m_endpoint;
  CMultiChannelStream* const m_multiChannel;
  const std::string m_id;
};
