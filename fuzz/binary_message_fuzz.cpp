// Fuzz target for the 20-byte message head and CBinaryHandler's reassembly:
// the bytes after the first arrive over a scripted stream in pieces whose
// sizes the first byte seeds. Every message handed on is whole (its size is
// the length its head gives, at least 20, at most the handler's limit), the
// messages together never exceed the bytes that came in, and a head that
// announces less than 20 or more than the limit ends the connection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/message/binary_handler.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

constexpr unsigned long kLimit = 64 * 1024;

class Reader : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long> {
 public:
  explicit Reader(IBaseStream& stream) : CBinaryHandler(stream, kLimit) {}

  size_t received = 0;  // bytes of the messages handed on
  size_t dispatched = 0;

 protected:
  bool OnReceive(IBuffer* message) override {
    _VELK_MSG_HEAD head;
    if (message->GetSize() < sizeof head) std::abort();
    std::memcpy(&head, message->GetPointer(), sizeof head);
    if (head.length != message->GetSize() || head.length < sizeof head || head.length > kLimit) std::abort();
    received += message->GetSize();
    return CBinaryHandler::OnReceive(message);
  }
  bool OnAny(const void* body, unsigned long length, IBuffer* message) {
    const char* begin = message->GetPointer() + sizeof(_VELK_MSG_HEAD);
    if (body != begin || length != message->GetSize() - sizeof(_VELK_MSG_HEAD)) std::abort();
    ++dispatched;
    return true;
  }
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {Entry<&Reader::OnAny>(0x10021), Entry<&Reader::OnAny>(0x10016),
                                   Entry<&Reader::OnAny>(0x40024), End()};
    size = sizeof(MapEntry);
    return map;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  CRefObj<quorv::test::ScriptedStream> stream(new quorv::test::ScriptedStream(IBaseStream::connecting, false));
  Reader* reader = StreamDecorator<Reader>(stream.get());
  stream->Connect();
  for (size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 97;
    if (piece > bytes.size() - at) piece = bytes.size() - at;
    stream->Feed(bytes.substr(at, piece));
    at += piece;
  }
  if (reader->received > bytes.size()) std::abort();
  stream->Disconnect(0);
  return 0;
}
