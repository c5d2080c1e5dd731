// Benchmark helper: the plugin side of a socket stream, as the remote-control
// transport builds it, that feeds every received piece to the plugin's input
// queue (reads of 64 KiB into one reused buffer) and reports write
// completions.
// Handle runs on the stream's reactor thread; the plugin reads and writes
// from its own threads.
#pragma once

#include "core/buffer/mem_alloctor.h"
#include "core/stream/stream.h"
#include "remote/plugin/plugin_stream_impl_raw.h"

class PluginFeeder : public PluginStreamImplRaw, public IBaseStream::IBaseHandler {
 public:
  static constexpr unsigned long kFeed = 64 << 10;

  explicit PluginFeeder(IBaseStream& s) : PluginStreamImplRaw(s), m_in(g_pMemAlloctor->GetFreeBuffer(kFeed)) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* s, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    switch (code) {
      case IBaseStream::client_connect:
        OnConnect();
        ReadOn(s);
        break;
      case IBaseStream::read_tranf:
        QueueReceived(buffer->GetPointer() + buffer->GetSize() - count, count);
        break;
      case IBaseStream::read_completed:
        ReadOn(s);
        break;
      case IBaseStream::write_completed:
        OnSendOk(buffer);
        break;
      case IBaseStream::client_disconnect:
        OnDisconnect();
        break;
      default:
        break;
    }
    return true;
  }

 private:
  // One read buffer, reused: its bytes were queued (copied) piece by piece.
  void ReadOn(IBaseStream* s) {
    m_in->SetSize(0);
    s->Read(m_in.get(), kFeed, ~0ul);
  }
  CRefObj<IBuffer> m_in;
};
