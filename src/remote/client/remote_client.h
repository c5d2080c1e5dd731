// The contract between the remote-control transport and the host service:
// IPluginManagerRaw (receives every logged-on plugin stream and every HTTP
// request the transport does not serve itself), IRemoteClient (the facade
// through which the service drives logon and remote-control presence) and
// IRemoteClient::IEventListener (where the facade reports).
// The transport includes only this header; the host service implements it.
// Threading: RegisterClient and HookHttpRequest run on the thread that drives
// the accepted stream (a reactor's work thread or the reliable-UDP stack's
// thread) and call the listener directly there.
#pragma once

#include "core/base/reference.h"
#include "core/base/reference_ex.h"
#include "core/buffer/buffer.h"
#include "core/plugin/plugin_stream_raw.h"
#include "core/stream/stream.h"

class CRequestHandler;
class QueryHostInfo;

// The kind of connection a registered stream came over.
enum _PLUGIN_NETWORK_TYPE : int {
  PLUGIN_NETWORK_PLUGIN = 0,     // a plugin stream that logged on with the plugin logon
  PLUGIN_NETWORK_RAW_HTTP = 17,  // a raw HTTP stream no filter or hook took
};

class IPluginManagerRaw : public virtual IReference {
 public:
  // Hands the stream to the host service. Answers 0 (a plugin stream takes
  // any other answer as a refused registration); never writes `out`.
  virtual long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                              const char* plugin, unsigned long* out) = 0;
  // `data` holds the request line and headers already read from `stream`.
  // True: request and stream now belong to the service and the transport
  // leaves the stream alone; false: the transport goes on with it.
  virtual bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) = 0;
};

class IRemoteClient : public virtual IReference {
 public:
  class IEventListener : public virtual IReference {
   public:
    // The server session's state (0 off-line, 1 on-line, 2 logging in,
    // 3 waiting to log in again) and error code; only when the pair changes.
    virtual void OnStateChanged(unsigned long state, unsigned long error) = 0;
    virtual void OnAcceptStream(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                                const char* plugin) = 0;
    // The listener's logon type (the host event listener answers 2).
    virtual int OnQueryLogonType() = 0;
    // The host-information object for uploads, or null.
    virtual QueryHostInfo* QueryEmbedInfoInterface() = 0;
    // True when the listener took the request (and the stream).
    virtual bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) = 0;
  };

  virtual bool set_udp_server_addr(const char* address) = 0;
  virtual bool set_tcp_server_addr(const char* address) = 0;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual bool LoginWithAccount(const char* account, const char* password) = 0;
  virtual bool LoginWithAccessCode() = 0;
  virtual bool LoginWithMac(const char* mac) = 0;
  virtual bool Login() = 0;
  virtual int GetLoginError() = 0;
  virtual bool Logout() = 0;
  // Installs the listener; answers the previous one.
  virtual CRefObj<IEventListener> SetEventListener(IEventListener* listener) = 0;
  virtual bool GetP2PAddress(unsigned int kind, char* buffer, int& length) = 0;
  // The shared counter behind weak references to the client.
  virtual CRefObj<IReferenceCounter> RefCounter() = 0;
  virtual long RegisterClient(IPluginStreamRaw* stream, _PLUGIN_NETWORK_TYPE type, const char* session,
                              const char* plugin, unsigned long* out) = 0;
  virtual bool HookHttpRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data) = 0;
};
