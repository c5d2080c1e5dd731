#include "service/desktop/screen_agent_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"
#include "platform/screen_capture.h"
#include "protocol/ipc/ipc_records.h"
#include "service/desktop/dc_buffer.h"
#include "service/desktop/display_open_log.h"
#include "service/desktop/input_worker.h"
#include "service/desktop/monitor_manager.h"
#include "service/desktop/screen_agent_records.h"
#include "service/desktop/trans_info.h"
#include "service/desktop/x264_encoder.h"
#include "service/desktop/x_work_process.h"

namespace quorv {
namespace {

constexpr unsigned char kFrameRate = 30;
constexpr unsigned int kBitrateKbps = 7000;
constexpr int kTransInfoType = 4;

// Only root and the agent's own user may drive the display.
bool PeerAllowed(const platform::PeerCredentials& peer, uid_t agent_uid) {
  return peer.valid && (peer.uid == 0 || peer.uid == agent_uid);
}

void LogRefused(const platform::PeerCredentials& peer) {
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[AgentServer] refused a connection from uid %d",
                              peer.valid ? static_cast<int>(peer.uid) : -1);
}

// Frames over the limit, which a screen's content could make at every
// request: one line a minute for the whole process, the next one saying how
// many were held back. Never destroyed: a connection's thread may still
// answer while the process ends.
CLogRateLimit& FrameLog() {
  static CLogRateLimit* limit = new CLogRateLimit;
  return *limit;
}

}  // namespace

class CScreenAgentServer::CScreenAgentServerParser : public IPacketParser {
 public:
  // `away`: the X work's process that the connection waits for, or null;
  // while one is given the parser opens no X connection and answers as for a
  // display that is away, until the process is ready.
  CScreenAgentServerParser(std::string display, uid_t agent_uid, XWorkProcess* away, bool print_frame_sizes)
      : m_display(std::move(display)),
        m_agentUid(agent_uid),
        m_awayFor(away),
        m_printFrameSizes(print_frame_sizes),
        m_allocator(new CMemAlloctorEx<CMemBuffer>()) {}

  // The display connections close with the parser, before its connection's
  // thread counts as ended (CIpcServer::Stop waits for that); the input
  // worker first, which ends the text in hand at its next look.
  ~CScreenAgentServerParser() override = default;

  bool read_process(CZKSocket& socket) override {
    if (!m_allowed) {
      if (!PeerAllowed(peer(), m_agentUid)) {
        LogRefused(peer());
        return false;  // the connection's thread ends and closes the socket
      }
      m_allowed = true;
    }
    // Closed for the service to connect again, and be handed over.
    if (m_awayFor && m_awayFor->Ready()) return false;
    return IPacketParser::read_process(socket);
  }

  bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) override {
    const std::string command = ipc_command(header);
    const uint32_t length = header.length;
    if (command == kIpcEnumScreen) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer ENUM_SCREEN received");
      const uint8_t count =
          static_cast<uint8_t>(Capturer() ? velk::MonitorManager::Instance().Refresh(*m_capturer) : 0);
      return Reply(socket, command, &count, 1);
    }
    if (command == kIpcGetScreenParam) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer GET_SCREEN_PARAM received");
      if (length != 1) return false;
      const uint8_t index = static_cast<uint8_t>(payload[0]);
      platform::ScreenHead head;
      HeadAt(index, head);
      SCREEN_RECORD record{};
      record.index = index;
      std::strncpy(record.name, kScreenRecordName, sizeof(record.name) - 1);
      record.left = head.left;
      record.top = head.top;
      record.right = head.left + head.width;
      record.bottom = head.top + head.height;
      record.bits_pixel = kScreenBitsPerPixel;
      m_record = record;
      return Reply(socket, command, &record, sizeof(record));
    }
    if (command == kIpcSelectScreen) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer SELECT_SCREEN received");
      if (length != 1) return false;
      const uint8_t index = static_cast<uint8_t>(payload[0]);
      m_encoder = nullptr;
      m_selected = true;
      platform::ScreenHead head;
      HeadAt(index, head);
      // Without a display there is nothing to select yet: GET_FRAME asks for
      // a new selection once the display is there.
      m_screen = m_capturer ? new velk::DCBuffer(m_capturer.get(), index, head) : nullptr;
      // The origin from the record the service asked for right before. A
      // connection answered as away has no input worker: nothing it sends
      // reaches a display.
      if (!m_awayFor)
        Input(socket).SetDisplay(static_cast<int16_t>(m_record.left), static_cast<int16_t>(m_record.top),
                                 static_cast<uint16_t>(head.width), static_cast<uint16_t>(head.height));
      return Reply(socket, command, nullptr, 0);
    }
    if (command == kIpcGetFrame) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer GET_FRAME received");
      return ReplyFrame(socket, command);
    }
    if (command == kIpcInput) {
      if (length == 0) return false;
      // Answered once taken (typed later, in order): a paste longer than the
      // service's wait for an answer is typed whole.
      if (!m_awayFor && !Input(socket).Push(payload, length)) return false;
      return Reply(socket, command, nullptr, 0);
    }
    return false;
  }

 private:
  // The connection's input worker, started on first use.
  InputWorker& Input(CZKSocket& socket) {
    if (!m_input) m_input = std::make_unique<InputWorker>(m_display, socket.GetHandle());
    return *m_input;
  }

  // The connection's capturer: a lost one (its X server ended) is dropped
  // with what was selected through it and never used again; a new one is
  // opened when asked for, at most once per kDisplayRetryMs. Null while there
  // is no display.
  platform::ScreenCapturer* Capturer() {
    if (m_capturer && m_capturer->Lost()) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[AgentServer] the display went away");
      m_encoder = nullptr;
      m_screen = nullptr;  // it points at the capturer
      m_capturer.reset();
    }
    if (!m_capturer && !m_awayFor && m_nextOpen.Passed()) {
      platform::DisplayError error;
      // Counted from each attempt, so a server that ends as soon as it is
      // reached is not reached again and again either.
      m_nextOpen = Deadline::After(kDisplayRetryMs);
      m_capturer = platform::OpenScreenCapturer(m_display, &error);
      if (m_capturer) {
        m_openFailLogged = false;
        // Another server may have other heads than the list holds.
        velk::MonitorManager::Instance().Refresh(*m_capturer);
      } else {
        LogDisplayOpenFailure("[AgentServer]", "no screen capture", error, m_openFailLogged);
      }
    }
    return m_capturer.get();
  }

  // The head at `index`, all zero when there is none.
  void HeadAt(size_t index, platform::ScreenHead& head) {
    head = {};
    if (!Capturer()) return;
    velk::MonitorManager::Instance().EnsureLoaded(*m_capturer);
    velk::MonitorManager::Instance().Head(index, head);
  }

  // Every GET_FRAME is answered, since the service waits for it: the frame,
  // or 1 byte when there is none to give (nothing selected, no display), or
  // 2 bytes when the selection no longer fits: the head changed size
  // (encoding it with the old description would misread it), or a display
  // is there again for a selection made without one.
  bool ReplyFrame(CZKSocket& socket, const std::string& command) {
    static const uint8_t kNoFrame[kFrameReselect] = {};
    if (!m_selected) return Reply(socket, command, kNoFrame, kFrameNone);
    Capturer();
    if (!m_screen) return Reply(socket, command, kNoFrame, m_capturer ? kFrameReselect : kFrameNone);
    tagRECT rect{};
    if (!m_screen->Update(rect)) {
      Capturer();  // drops the display when its end is what failed
      if (!m_screen) return Reply(socket, command, kNoFrame, m_capturer ? kFrameReselect : kFrameNone);
      if (!m_screen->SizeChanged()) return Reply(socket, command, kNoFrame, kFrameNone);
      // The selection that follows reads the heads as they are now.
      velk::MonitorManager::Instance().Refresh(*m_capturer);
      return Reply(socket, command, kNoFrame, kFrameReselect);
    }
    if (!m_encoder) {
      m_encoder = new X264Encoder(true);
      m_encoder->SetFPS(kFrameRate, kBitrateKbps);
      m_info = CTransInfo();
      m_info.type = kTransInfoType;
      m_info.width = m_screen->GetWidth();
      m_info.height = m_screen->GetHeight();
      m_info.bits_pixel = m_screen->GetBitsPPix();
      m_info.pitch = ((m_info.width * 32 + 7) / 8 + 3) & ~3;
      m_info.compression = 0;
      m_info.clr_used = m_info.bits_pixel;
      m_encoder->SetInputInfo(&m_info);
    }
    IBuffer* out = nullptr;
    if (!m_encoder->Transfer(m_screen->Bitmap(), &out, m_allocator))
      return Reply(socket, command, kNoFrame, kFrameNone);
    CRefObj<IBuffer> frame;
    frame.Attach(out);
    if (frame->GetSize() > max_payload()) {
      FrameLog().write("frame", "frame over the limit", LOG_LEVEL_WARNING,
                       "[AgentServer] a frame of %lu bytes is over the connection's limit of %u bytes: answered as no "
                       "frame",
                       frame->GetSize(), max_payload());
      // The frames after it would refer to it: the next one begins anew.
      m_encoder = nullptr;
      return Reply(socket, command, kNoFrame, kFrameNone);
    }
    if (m_printFrameSizes) {
      std::printf("CScreenAgentServer GET_FRAME received, sent %ld bytes\n", static_cast<long>(frame->GetSize()));
      std::fflush(stdout);
    }
    return Reply(socket, command, frame->GetPointer(), frame->GetSize());
  }

  bool Reply(CZKSocket& socket, const std::string& command, const void* payload, uint32_t length) {
    session_ipc_header header;
    if (!ipc_fill_header(header, kIpcDirectionReply, command.c_str(), length)) return false;
    return send_packet(socket, header, const_cast<char*>(static_cast<const char*>(payload)));
  }

  std::string m_display;
  const uid_t m_agentUid;
  XWorkProcess* const m_awayFor;
  const bool m_printFrameSizes;
  bool m_allowed = false;  // the peer was checked and allowed
  CRefObj<IMemAlloctor> m_allocator;
  std::unique_ptr<platform::ScreenCapturer> m_capturer;  // null while there is no display
  Deadline m_nextOpen = Deadline::After(0);              // no open attempt before
  bool m_openFailLogged = false;                         // one line per outage
  bool m_selected = false;                               // a SELECT_SCREEN came
  CRefObj<velk::DCBuffer> m_screen;      // the selected head; null before SELECT_SCREEN or without a display
  CRefObj<X264Encoder> m_encoder;        // null until the first frame after a selection
  CTransInfo m_info;                     // the encoder's input description
  SCREEN_RECORD m_record{};              // the last record sent
  std::unique_ptr<InputWorker> m_input;  // null until the first input or selection
};

CScreenAgentServer::CScreenAgentServer(std::string display, uid_t agent_uid, uint32_t max_payload)
    : m_display(std::move(display)), m_agentUid(agent_uid) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer::CScreenAgentServer()");
  // Also for connections served without Bind (the X work's process).
  set_max_payload(max_payload);
}

CScreenAgentServer::~CScreenAgentServer() { Stop(); }

bool CScreenAgentServer::Bind(const char* path) {
  if (!path || !create(path, max_payload())) return false;
  // Owner-only before anyone can connect.
  if (::chmod(path, S_IRUSR | S_IWUSR) != 0) return false;
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  m_path = path;
  m_device = st.st_dev;
  m_inode = st.st_ino;
  // Listening from here on, so a client may connect as soon as Bind returns
  // (Loop's own listen then changes nothing).
  return m_socket.Listen(kIpcListenBacklog);
}

bool CScreenAgentServer::RemoveSocketFile() {
  if (m_path.empty()) return false;
  struct stat st;
  if (::lstat(m_path.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) return false;
  return ::unlink(m_path.c_str()) == 0;
}

std::unique_ptr<IPacketParser> CScreenAgentServer::on_connected() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] CScreenAgentServer::on_connected()");
  return std::make_unique<CScreenAgentServerParser>(m_display, m_agentUid, m_worker.load(), m_printFrameSizes.load());
}

bool CScreenAgentServer::hand_off(CZKSocket& client, const platform::PeerCredentials& peer) {
  XWorkProcess* worker = m_worker.load();
  if (!worker) return false;
  // Checked here: the process that gets the connection trusts the agent's
  // check, and answers whoever it is handed.
  if (!PeerAllowed(peer, m_agentUid)) {
    LogRefused(peer);
    return true;
  }
  return worker->HandOff(client.GetHandle());
}

}  // namespace quorv
