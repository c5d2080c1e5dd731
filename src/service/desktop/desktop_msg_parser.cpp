/*
 * Handles desktop-session messages arriving on a plugin stream and answers through m_writer.
 * MsgLoop feeds each message to SeparationMessage. That function first tries the table s_map, then
 * the capture's Render, and otherwise passes the message to the capture sender as input. The table
 * handlers answer fixed replies, drive the screen agent m_agent, or start and stop the capture
 * m_capture. Responses are built as nested messages by Write from the shared allocator.
 */
#include "service/desktop/desktop_msg_parser.h"

#include <cstring>

#include "core/base/file_log.h"
#include "core/buffer/mem_buffer.h"
#include "core/buffer/unaligned.h"
#include "core/plugin/separation_message_loop.h"
#include "service/desktop/desktop_message.h"
#include "service/wire_constants.h"

namespace quorv {
namespace {

// These are the control codes read as a u32 at offset 12 of a control message.
constexpr uint32_t kControlStart = 1;
constexpr uint32_t kControlStop = 2;
constexpr uint8_t kModuleScreen = 1;
constexpr uint32_t kConfigAnswer = 3;
// The control word at offset 12 needs bytes 12 to 15, so 16 bytes is the shortest readable control
// message.
constexpr unsigned long kControlMinSize = 16;
// A screen start needs the chain length at offsets 16 to 19 and at least one chain byte at offset
// 20.
constexpr unsigned long kCaptureStartMinSize = 21;
constexpr unsigned long kNestedBodyMinSize =
    20; // a nested message with a 4-byte body

// The one user a peer is shown.
constexpr char kUserName[] = "Mac";
// This caps the name at 16 UTF-32 units, which is the 64 bytes from offset 12 to 75 of the user
// list.
constexpr int kUserNameUnits = 16;

const unsigned char *Bytes(IBuffer *message) {
  return reinterpret_cast<const unsigned char *>(message->GetPointer());
}

} // namespace

// Control messages are matched by type alone; the other entries pair a type with a sub-type.
// OnControlMode serves both the session and the screen type, and End() closes the table.
const CDesktopMsgParser::MapEntry CDesktopMsgParser::s_map[] = {
    Entry<&CDesktopMsgParser::OnCtrlMessage>(kDesktopTypeControl),
    Entry<&CDesktopMsgParser::OnSwitchHost>(kDesktopTypeSession,
                                            kSessionSubSwitchHost),
    Entry<&CDesktopMsgParser::OnEnumUser>(kDesktopTypeSession,
                                          kSessionSubEnumUser),
    Entry<&CDesktopMsgParser::OnInputRequest>(kDesktopTypeSession,
                                              kSessionSubInputRequest),
    Entry<&CDesktopMsgParser::OnQueryBlackScreen>(kDesktopTypeSession,
                                                  kSessionSubQueryBlackScreen),
    Entry<&CDesktopMsgParser::OnRequestBlackScreen>(
        kDesktopTypeSession, kSessionSubRequestBlackScreen),
    Entry<&CDesktopMsgParser::OnQuerySupportBlackScreen>(
        kDesktopTypeSession, kSessionSubQuerySupportBlackScreen),
    Entry<&CDesktopMsgParser::OnQueryConfig>(kDesktopTypeSession,
                                             kSessionSubQueryConfig),
    Entry<&CDesktopMsgParser::OnEnumScreenRequest>(kDesktopTypeSession,
                                                   kSessionSubEnumScreen),
    Entry<&CDesktopMsgParser::OnSwitchScreenRequest>(kDesktopTypeSession,
                                                     kSessionSubSwitchScreen),
    Entry<&CDesktopMsgParser::OnControlMode>(kDesktopTypeSession,
                                             kSessionSubControlMode),
    Entry<&CDesktopMsgParser::OnControlMode>(kDesktopTypeScreen,
                                             kScreenSubControlMode),
    End(),
};

CDesktopMsgParser::CDesktopMsgParser(IPluginStreamRaw *stream,
                                     std::string agent_path, uid_t agent_uid,
                                     unsigned int agent_reply_ms)
    : m_stream(stream), m_allocator(new CMemAlloctorEx<CMemBuffer>()),
      m_writer(stream),
      m_agent(std::move(agent_path), agent_uid, agent_reply_ms),
      m_capture(&m_writer, &m_agent) {
  // The capture takes its buffers from the same allocator as this parser's replies.
  m_capture.set_allocator(m_allocator);
}

// Stopping here ends the capture even when MsgLoop never ran or never returned.
CDesktopMsgParser::~CDesktopMsgParser() { m_capture.Stop(); }

const CDesktopMsgParser::MapEntry *
CDesktopMsgParser::GetSeparationMessageMap(unsigned long &entry_size) const {
  // entry_size gives the caller the stride of s_map's entries.
  entry_size = sizeof(MapEntry);
  return s_map;
}

bool CDesktopMsgParser::MsgLoop() {
  SeparationMessageLoop(m_stream.get(), m_allocator.get(), this);
  // The capture is stopped once the message loop returns. The answer is always true.
  m_capture.Stop();
  return true;
}

bool CDesktopMsgParser::SeparationMessage(const void *data, unsigned long size,
                                          IBuffer *buffer) {
  using Base =
      CMessageSeparation_T<_MESSAGE_HEADER, IBuffer *, 2, unsigned long, bool>;
  // A message the base lookup does not take goes to the capture's Render next. Only when Render
  // also declines is it pushed to the sender as input, and then false is returned.
  if (Base::SeparationMessage(data, size, buffer))
    return true;
  if (m_capture.Render(buffer))
    return true;
  m_capture.Sender().push_input(buffer);
  return false;
}

bool CDesktopMsgParser::Write(uint8_t type, uint8_t sub_type, const void *body,
                              size_t length) {
  CRefObj<IBuffer> message =
      MakeDesktopMessage(m_allocator, type, sub_type, {{body, length}});
  // Write is false when no buffer can be built or the write fails. Most handlers below ignore the
  // result.
  return message && m_writer.Write(Bytes(message), message->GetSize());
}

bool CDesktopMsgParser::OnCtrlMessage(const void *, unsigned long,
                                      IBuffer *message) {
  const unsigned long size = message->GetSize();
  if (size < kControlMinSize) {
    flogger::s_logger.write_log(
        LOG_LEVEL_ERROR, "[desktop] Receive invalid CONTROL_MESSAGE message");
    // A short message is still answered true, so it counts as handled and goes no further.
    return true;
  }
  const unsigned char *bytes = Bytes(message);
  // The module type is the byte at offset 8, and the control word is read without alignment from
  // offset 12.
  const uint8_t type = bytes[8];
  const uint32_t control = ReadU32(bytes + 12);
  flogger::s_logger.write_log(LOG_LEVEL_INFO,
                              "[desktop] OnCtrlMessage ctrl %d,type %d",
                              static_cast<int>(control), type);
  RunModule(type, control, message);
  return true;
}

void CDesktopMsgParser::RunModule(uint8_t type, uint32_t control,
                                  IBuffer *message) {
  const unsigned long size = message->GetSize();
  const unsigned char *bytes = Bytes(message);
  // Every start message is echoed first, before any acknowledgement or capture work.
  if (control == kControlStart)
    m_writer.Write(bytes, size); // the peer's own message back
  // Modules 3 and 4 get only the echo and this acknowledgement; they have no capture work.
  if ((type == 3 || type == 4) && control == kControlStart)
    Write(kDesktopTypeSession, kSessionSubControlAck);
  if (type == kModuleScreen) {
    if (control == kControlStart) {
      if (size >= kCaptureStartMinSize) {
        // The chain length is widened to 64 bits so that adding 20 cannot wrap. For example, a
        // 40-byte message with chain 20 gives 20 + 20 = 40 ≤ 40, so Init gets bytes 20 to 39.
        const uint64_t chain = ReadU32(bytes + 16);
        if (chain + 20 <= size) {
          m_capture.SetConfigBits(3);
          m_capture.Init(bytes + 20, chain);
        }
      }
      // Run is called even when the chain is missing or too long; the capture is then started
      // without calling Init.
      m_capture.Run();
    } else if (control == kControlStop) {
      m_capture.Stop();
    }
  } else if (type != 3 && type != 4) {
    flogger::s_logger.write_log(
        LOG_LEVEL_DEBUG, "CDisplayCaptureServer RunModule UNKNOWN, type %d",
        type);
  }
}

bool CDesktopMsgParser::OnSwitchHost(const void *, unsigned long, IBuffer *) {
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG,
                              "[desktop] receive SWITCH_HOST message");
  // The answer is two u32 values in host byte order, 1 then 0, eight bytes in all.
  const uint32_t answer[2] = {1, 0};
  Write(kDesktopTypeSession, kSessionSubSwitchHostAnswer, answer,
        sizeof(answer));
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[desktop] switch host OK");
  return true;
}

bool CDesktopMsgParser::OnEnumUser(const void *, unsigned long, IBuffer *) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[desktop] OnEnumUser");
  // Layout: a u16 count at offset 0, a u16 record size of 68 at offset 2, zeros from 4 to 11, and
  // the name from 12 to 75.
  unsigned char list[76] = {};
  const uint16_t count = 1, record_size = 68;
  std::memcpy(list, &count, 2);
  std::memcpy(list + 2, &record_size, 2);
  // The loop stops at the terminator. "Mac" fills the units at offsets 12, 16 and 20, and the rest
  // stay zero.
  for (int i = 0; i < kUserNameUnits && kUserName[i]; ++i) {
    const uint32_t unit =
        static_cast<unsigned char>(kUserName[i]); // UTF-32 little-endian
    std::memcpy(list + 12 + 4 * i, &unit, 4);
  }
  Write(kDesktopTypeSession, kSessionSubUserList, list, sizeof(list));
  return true;
}

bool CDesktopMsgParser::OnInputRequest(const void *, unsigned long, IBuffer *) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[desktop] OnInputRequest");
  // The request is only logged; no answer is sent.
  return true;
}

bool CDesktopMsgParser::OnQueryBlackScreen(const void *, unsigned long,
                                           IBuffer *) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[desktop] OnQueryDpmsState");
  // A state of 0 is always reported, whatever the display is doing.
  const uint32_t state = 0;
  return Write(kDesktopTypeScreen, kScreenSubBlackScreenState, &state,
               sizeof(state));
}

bool CDesktopMsgParser::OnRequestBlackScreen(const void *, unsigned long,
                                             IBuffer *message) {
  // The u32 at offset 16 is read only for the log. Nothing changes, and the message always counts
  // as handled.
  if (message->GetSize() >= kNestedBodyMinSize) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO,
                                "[desktop] OnRequestBlackScreen ctrl %d",
                                static_cast<int>(ReadU32(Bytes(message) + 16)));
  } else {
    flogger::s_logger.write_log(
        LOG_LEVEL_ERROR,
        "[desktop] Receive invalid REQUEST_DPMS_MESSAGE message");
  }
  return true;
}

bool CDesktopMsgParser::OnQuerySupportBlackScreen(const void *, unsigned long,
                                                  IBuffer *) {
  // Support is always reported as 0.
  const uint32_t supported = 0;
  return Write(kDesktopTypeScreen, kScreenSubBlackScreenSupport, &supported,
               sizeof(supported));
}

bool CDesktopMsgParser::OnQueryConfig(const void *, unsigned long, IBuffer *) {
  // The fixed value 3 is sent as the whole configuration answer.
  return Write(kDesktopTypeScreen, kScreenSubConfig, &kConfigAnswer,
               sizeof(kConfigAnswer));
}

bool CDesktopMsgParser::OnEnumScreenRequest(const void *, unsigned long,
                                            IBuffer *) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO,
                              "[desktop] receive Enum Screen Request");
  m_agent.ConnectAgent();
  // Screen 0 is selected and the sender is told before the answer goes out. The count is truncated
  // to its low byte; for example, 2 screens give {2, 0, 0, 0}.
  const int count = m_agent.EnumScreen();
  m_agent.SelectScreen(0);
  m_capture.Sender().ScreenChanged(0);
  const uint8_t answer[4] = {static_cast<uint8_t>(count), 0, 0, 0};
  Write(kDesktopTypeSession, kSessionSubEnumScreenAnswer, answer,
        sizeof(answer));
  return true;
}

bool CDesktopMsgParser::OnSwitchScreenRequest(const void *, unsigned long,
                                              IBuffer *message) {
  // The index is the first body byte, at offset 16, so at least 20 bytes are needed.
  if (message->GetSize() < kNestedBodyMinSize) {
    flogger::s_logger.write_log(
        LOG_LEVEL_ERROR,
        "[desktop] Receive invalid SWITCH_SCREEN_REQUEST_MESSAGE message");
    return false;
  }
  const uint8_t index = Bytes(message)[16];
  flogger::s_logger.write_log(LOG_LEVEL_INFO,
                              "[desktop] OnSwitchScreenRequest %d", index);
  const bool selected = m_agent.SelectScreen(index);
  // The sender is told of the new index even when SelectScreen failed; only the answer byte, 1 or
  // 0, shows the outcome.
  m_capture.Sender().ScreenChanged(index);
  const uint8_t answer[4] = {static_cast<uint8_t>(selected ? 1 : 0), 0, 0, 0};
  Write(kDesktopTypeSession, kSessionSubSwitchScreenAnswer, answer,
        sizeof(answer));
  return true;
}

bool CDesktopMsgParser::OnControlMode(const void *, unsigned long,
                                      IBuffer *message) {
  // A well-formed message is accepted with no action. Only a short one is logged and answered
  // false.
  if (message->GetSize() >= kNestedBodyMinSize)
    return true;
  flogger::s_logger.write_log(
      LOG_LEVEL_ERROR, "[desktop] Receive invalid ID_CONTROL_MODE message");
  return false;
}

} // namespace quorv
