/*
 * Drives the on-line channel. On connect it sends the header-only on-line logon message, and the
 * message map routes the server's logon answer, its name-and-description update and its logoff
 * command to their handlers. A valid logon answer is reported to the owner through OnOnline; an
 * update is written into the owner's configuration store and reported through OnInfoUpdate. A
 * refused answer or a logoff command closes this stream, and when this stream ends OnDisconnect
 * closes the logon connection as well.
 */
#include "session/logon/online_handler.h"

#include "core/base/file_log.h"
#include "core/base/safe_convert.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/url_code.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "session/config/config_manager_raw.h"
#include "session/hostinfo/host_names.h"
#include "session/logon/logon_handler.h"
#include "session/logon/logon_messages.h"
#include "session/logon/logon_owner.h"
#include "session/wire_constants.h"

COnlineHandler::COnlineHandler(IBaseStream& stream, ILogonOwner* owner, CLogonHandler* logon)
    : CBinaryHandler(stream), m_owner(owner), m_logon(logon) {}

COnlineHandler* COnlineHandler::Decorate(IBaseStream* stream, ILogonOwner* owner, CLogonHandler* logon, bool /*main*/) {
  return StreamDecorator<COnlineHandler>(stream, owner, logon);
}

// Dispatch table for the three server messages, closed by the End() sentinel; entry_size is set to
// the size of one entry and returned along with the table.
const COnlineHandler::MapEntry* COnlineHandler::GetSeparationMessageMap(unsigned long& entry_size) const {
  static const MapEntry map[] = {
      Entry<&COnlineHandler::OnLogRes>(quorv::kMsgOnlineLogonAnswer),
      Entry<&COnlineHandler::OnUpdateHostNameDescription>(quorv::kMsgUpdateDescription),
      Entry<&COnlineHandler::OnLogoff>(quorv::kMsgLogoff),
      End(),
  };
  entry_size = sizeof(MapEntry);
  return map;
}

bool COnlineHandler::OnConnect() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[On-line] connected server.");
  MsgPackage<_VELK_MSG_HEAD, void> logon(g_pMemAlloctor.get(), quorv::kMsgOnlineLogon);
  // The logon message carries only its header; when no buffer could be made nothing is sent, yet
  // the connect still answers true.
  if (IBuffer* buffer = logon.Buffer()) Stream().Write(buffer, buffer->GetSize(), kInfiniteMs);
  return true;
}

bool COnlineHandler::OnLogRes(const void* body, unsigned long length, IBuffer*) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[On-line] received login response");
  REMOTE_ONLINE_LOGON_MSG answer;
  // The fixed part must be read before its result word or text bounds can be trusted; each failed
  // check below disconnects but still returns true.
  if (!ReadFixedPart(body, length, &answer)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[On-line] received invalid REMOTE_ONLINE_LOGON_MSG,size=%d",
                                static_cast<int>(length));
    Stream().Disconnect(0);
    return true;
  }
  if (answer.result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[On-line] logon server failed with %d",
                                static_cast<int>(answer.result));
    Stream().Disconnect(0);
    return true;
  }
  // Only the bounds of the text are checked, not its content, and the owner hears of success only
  // after all three checks pass.
  if (!LiesInside(answer.text_offset, answer.text_length, length)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[On-line] received invalid REMOTE_ONLINE_LOGON_MSG,size=%d",
                                static_cast<int>(length));
    Stream().Disconnect(0);
    return true;
  }
  if (m_owner) m_owner->OnOnline(this);
  return true;
}

bool COnlineHandler::OnUpdateHostNameDescription(const void* body, unsigned long length, IBuffer*) {
  NOTIFY_UPDATE_DESCRIPTION_MSG update;
  // An invalid update is logged and dropped without closing the channel, unlike a bad logon
  // answer.
  if (!ReadFixedPart(body, length, &update) || !LiesInside(update.name_offset, update.name_length, length) ||
      !LiesInside(update.desc_offset, update.desc_length, length)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[On-line] received invalid NOTIFY_UPDATE_DESCRIPTION_MSG,size=%d",
                                static_cast<int>(length));
    return true;
  }
  std::string name = TextAt(body, update.name_offset, update.name_length);
  const std::string description = TextAt(body, update.desc_offset, update.desc_length);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[On-line] received name:%s , description:%s .", name.c_str(),
                              description.c_str());
  if (!m_owner) return true;
  // An empty name from the server is replaced by the local host name before storing; without an
  // owner the update was only logged.
  if (name.empty()) name = LocalHostName();
  bool refused = false;
  if (CRefObj<IConfigManagerRaw> store = m_owner->ConfigStore()) {
    // The store refuses a value holding a line break, so the server cannot
    // add lines of its own to the file.
    const bool name_saved = store->set_value(nullptr, quorv::kConfigHostName, name.c_str());
    // Both values are written before they are combined, so a refused name does not stop the
    // description from being stored.
    const bool description_saved = store->set_value(nullptr, quorv::kConfigHostDesc, description.c_str());
    refused = !name_saved || !description_saved;
  }
  // The owner is told even when the store is gone or refused a value; with no store, refused stays
  // false and the save is logged as done.
  m_owner->OnInfoUpdate();
  if (refused) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Config] refused name:%s , description:%s .", name.c_str(),
                                description.c_str());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Config] save name:%s , description:%s .", name.c_str(),
                                description.c_str());
  }
  return true;
}

bool COnlineHandler::OnLogoff(const void* body, unsigned long length, IBuffer*) {
  LOGIN_MAIN_LOGOFF_STRUCT logoff;
  if (!ReadFixedPart(body, length, &logoff)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "receive invalid LOGIN_MAIN_LOGOFF_STRUCT");
    return false;
  }
  // The command value is only logged; any well-formed logoff closes the channel.
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[On-line] receive logoff command %d", static_cast<int>(logoff.command));
  Stream().Disconnect(0);
  return true;
}

bool COnlineHandler::OnDisconnect() {
  IBaseStream& stream = Stream();
  if (stream.HadConnected()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[On-line] disconnected server(%s)", stream.GetPeerName());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[On-line] connected server failed");
  }
  // Ending the on-line channel takes the logon connection down too, but only while that stream
  // still reports a connection.
  if (m_logon) {
    IBaseStream* logon_stream = m_logon->LogonStream();
    if (logon_stream && logon_stream->IsConnect()) logon_stream->Disconnect(0);
  }
  return true;
}

bool COnlineHandler::SendLog(unsigned int id, const std::string& text) {
  // For id 7 the body is "id=7; desc=" followed by the URL-encoded text; true is answered whether
  // or not a buffer was made and written.
  const std::string body = "id=" + Safe_ToString(id) + "; desc=" + url_encode(text);
  MsgPackage<_VELK_MSG_HEAD, void> message(g_pMemAlloctor.get(), quorv::kMsgLog);
  message.Write(body.data(), body.size());
  if (IBuffer* buffer = message.Buffer()) Stream().Write(buffer, buffer->GetSize(), kInfiniteMs);
  return true;
}
