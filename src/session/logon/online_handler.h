// COnlineHandler: the handler of the on-line channel, a tunnel of the logged-on
// connection behind a keep-alive decorator. It logs the host on line, takes
// the host's name and description from the server into the configuration,
// obeys the server's logoff command and carries log messages for the rest of
// the system. When the channel ends it closes the logon connection too.
// Attached with COnlineHandler::Decorate before the tunnel is connected.
//
// Threading: notifications arrive on the logon connection's reactor thread;
// SendLog runs on its caller's thread (the caller holds a reference on the
// handler). The handler keeps no state that changes after construction.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/message/binary_handler.h"
#include "core/stream/stream.h"

class CLogonHandler;
class ILogonOwner;

class COnlineHandler : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>, public virtual IReference {
 public:
  // Built only through Decorate (the decorator supplies the counting).
  COnlineHandler(IBaseStream& stream, ILogonOwner* owner, CLogonHandler* logon);

  // Attaches a new handler to `stream` (the keep-alive decorator of the
  // tunnel). `owner` and `logon` are not referenced: the owner outlives the
  // stream, and the logon handler lives as long as the tunnel's carrier,
  // which the tunnel keeps. `main` is not used. The answer is not a counted
  // reference.
  static COnlineHandler* Decorate(IBaseStream* stream, ILogonOwner* owner, CLogonHandler* logon, bool main);

  // Sends the log message "id=<id>; desc=<url-encoded text>"; true.
  bool SendLog(unsigned int id, const std::string& text);

  // Handlers of 0x10016, 0x40024 and 0x10022.
  bool OnLogRes(const void* body, unsigned long length, IBuffer* buffer);
  bool OnUpdateHostNameDescription(const void* body, unsigned long length, IBuffer* buffer);
  bool OnLogoff(const void* body, unsigned long length, IBuffer* buffer);

 protected:
  bool OnConnect() override;
  bool OnDisconnect() override;
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  ILogonOwner* const m_owner;    // not referenced
  CLogonHandler* const m_logon;  // not referenced
};
