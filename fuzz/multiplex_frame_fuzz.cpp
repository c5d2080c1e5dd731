// Fuzz target for the multiplexer's 12-byte frames: CMultiplexHandler on a
// scripted carrier with two tunnels opened from this end and two accepts
// pending, fed the carrier bytes in pieces whose sizes the first byte seeds.
// Each tunnel's handler reads or peeks in sizes the second byte seeds and
// sometimes closes its tunnel from inside a notification, as protocol
// handlers do. Whatever comes in: no tunnel is handed more bytes than came
// in, a finished read holds exactly the bytes it asked for, a tunnel hears
// nothing after its close, what the multiplexer writes is whole frames, and
// when the carrier goes away every tunnel has been closed once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/mux/multiplex_handler.h"
#include "core/mux/multiplex_header.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::ScriptedStream;

uint32_t Next(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

class Tunnel : public IBaseStream::IBaseHandler {
 public:
  Tunnel(uint32_t seed, size_t* delivered) : m_seed(seed), m_delivered(delivered) {}

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override {
    if (closed) std::abort();  // nothing after client_disconnect
    switch (type) {
      case IBaseStream::client_connect:
        if (connected) std::abort();
        connected = true;
        Ask(stream);
        break;
      case IBaseStream::client_disconnect:
        closed = true;
        break;
      case IBaseStream::read_tranf:
        if (!buffer || buffer->GetSize() > m_asked) std::abort();
        *m_delivered += count;
        break;
      case IBaseStream::read_completed:
        // Its last piece was reported by read_tranf already.
        if (!buffer || buffer->GetSize() != m_asked) std::abort();
        Ask(stream);
        break;
      case IBaseStream::peek_tranf:
        if (!buffer || buffer->GetSize() > m_asked) std::abort();
        Ask(stream);
        break;
      default:
        break;
    }
    return true;
  }

  bool connected = false;
  bool closed = false;

 private:
  // The next request: mostly reads of 1 to 64 bytes, sometimes a peek, and
  // now and then the tunnel is closed instead.
  void Ask(IBaseStream* stream) {
    const uint32_t r = Next(m_seed);
    if (r % 23 == 0) {
      stream->Disconnect(0);
      return;
    }
    m_asked = 1 + (r >> 5) % 64;
    if (r % 7 == 0) {
      stream->Peek(nullptr, m_asked, kInfiniteMs);
    } else {
      stream->Read(nullptr, m_asked, kInfiniteMs);
    }
  }

  uint32_t m_seed;
  size_t* m_delivered;
  unsigned long m_asked = 0;
};

struct InstallHandler : IBaseStream::IInitHook {
  explicit InstallHandler(Tunnel* t) : tunnel(t) {}
  void OnInitialize(IBaseStream* stream) override { stream->Handler(tunnel); }
  Tunnel* tunnel;
};

// The carrier's written bytes are whole frames with a 12-byte header.
void CheckWritten(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    _MULTIPLEX_HEADER head;
    if (bytes.size() - at < sizeof head) std::abort();
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.header_length != sizeof head || head.flag < 1 || head.flag > 3) std::abort();
    if (head.length > bytes.size() - at - sizeof head) std::abort();
    at += sizeof head + head.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t split_seed = data[0] * 2654435761u + 1;
  const uint32_t read_seed = data[1] * 40503u + 7;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  size_t delivered = 0;
  std::vector<Tunnel> handlers;
  for (uint32_t i = 0; i < 4; ++i) handlers.emplace_back(read_seed + i * 977u, &delivered);
  std::vector<CRefObj<IBaseStream>> tunnels;
  {
    CRefObj<ScriptedStream> carrier(new ScriptedStream(IBaseStream::connecting, false));
    CMultiplexHandler* mux = StreamDecorator<CMultiplexHandler>(carrier.get());
    // Tunnels 1 and 2 ask to open as the carrier connects; 3 and 4 wait for
    // the peer's open requests.
    for (size_t i = 0; i < 2; ++i) {
      InstallHandler hook(&handlers[i]);
      IBaseStream* raw = nullptr;
      if (!mux->Connect(&raw, &hook)) std::abort();
      tunnels.emplace_back(raw);
      raw->Release();
    }
    carrier->Connect();
    for (size_t i = 2; i < 4; ++i) {
      IBaseStream* raw = nullptr;
      if (!mux->Accept(&raw, nullptr)) std::abort();
      tunnels.emplace_back(raw);
      raw->Release();
      raw->Handler(&handlers[i]);
    }

    for (size_t at = 0; at < bytes.size() && !carrier->IsClosed();) {
      size_t piece = 1 + Next(split_seed) % 97;
      if (piece > bytes.size() - at) piece = bytes.size() - at;
      carrier->Feed(bytes.substr(at, piece));
      at += piece;
    }
    if (delivered > bytes.size()) std::abort();
    CheckWritten(carrier->Written());

    carrier->Disconnect(0);
    if (mux->StreamCount() != 0) std::abort();
    for (size_t i = 0; i < tunnels.size(); ++i) {
      if (!tunnels[i]->IsClosed() && handlers[i].connected) std::abort();
      if (handlers[i].connected && !handlers[i].closed) std::abort();
    }
  }
  // The tunnels outlive the carrier's last outside reference: dropping them
  // frees the multiplexer and the carrier with them.
  tunnels.clear();
  return 0;
}
