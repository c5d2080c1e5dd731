// velk::CRawHttpStream: an accepted connection handed to a plugin as raw
// bytes. It is the stream's handler: every received piece goes straight into
// the plugin stream's input queue, starting with the request head the
// classification already read (the held buffer), and writes go out as the
// plugin makes them. While the plugin leaves too much unread it reads no
// more, and the plugin's reading resumes it.
// Threading: Handle runs on the stream's thread, on the resume timer's thread
// (the read that resumes the reading, PluginStreamImplRaw::ResumeOn), or on a
// plugin thread whose request the stream carried out at once (a write; the
// resuming read without a resume timer); the plugin reads and writes from its
// own threads (PluginStreamImplRaw).
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "remote/plugin/plugin_stream_impl_raw.h"

namespace velk {

class CRawHttpStream : public PluginStreamImplRaw, public IBaseStream::IBaseHandler {
 public:
  // Bytes asked for by each read of the stream.
  static constexpr unsigned long kReadPiece = 4096;

  explicit CRawHttpStream(IBaseStream& stream);

  // Bytes already read from the stream that the plugin must read first; set
  // before client_connect.
  void HoldBuffer(IBuffer* head);

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

 private:
  // Posts the next read into an empty buffer (ReceiveBuffer), which becomes
  // the held one, unless the plugin has too much left unread (MayReceive).
  void ReadOn();
  void ResumeReceive() override { ReadOn(); }

  // One thread at a time touches it: the one delivering client_connect or a
  // read's notifications, or the thread that resumes the reading (no read is
  // outstanding then).
  CRefObj<IBuffer> m_held;
};

}  // namespace velk
