// SeparationMessageLoop: the plugins' blocking read loop. Reads one message
// at a time by its 8-byte head (a 32-bit little-endian count of the bytes
// that follow the first 8, then 4 more head bytes) from an IPluginStreamRaw
// and hands each whole message to the parser's SeparationMessage.
// Runs on the plugin's own thread until the stream fails.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "core/plugin/plugin_stream_raw.h"

namespace quorv {

constexpr long kSeparationLoopNoStream = 0x8000FFFF;
constexpr unsigned long kSeparationLoopHeadSize = 8;
// Largest message the loop allocates for; a longer one ends the loop. The
// plugins' messages (frames, file pieces) stay far below it.
constexpr unsigned long kDefaultMaxPluginMessage = 16ul << 20;

namespace separation_loop_detail {

// Reads until the buffer holds `want` bytes; never reads past them, so the
// next message stays in the stream. False when the stream fails.
inline bool ReadUpTo(IPluginStreamRaw* stream, IBuffer* buffer, unsigned long want) {
  unsigned char* data = static_cast<unsigned char*>(static_cast<void*>(buffer->GetPointer()));
  while (buffer->GetSize() < want) {
    const unsigned long used = buffer->GetSize();
    unsigned long got = 0;
    if (stream->Read(data + used, want - used, &got, 0) != 0) return false;
    // A stream that answers success without bytes would spin this thread.
    if (got == 0 || got > want - used) return false;
    buffer->SetSize(used + got);
  }
  return true;
}

}  // namespace separation_loop_detail
}  // namespace quorv

// Answers kSeparationLoopNoStream for a null stream, 0 when the loop ends (a
// read failed, no buffer was had, or a head announced more than `max_message`
// bytes). The parser's answer is not used.
template <class PARSER>
long SeparationMessageLoop(IPluginStreamRaw* stream, IMemAlloctor* allocator, PARSER* parser,
                           unsigned long max_message = quorv::kDefaultMaxPluginMessage) {
  if (!stream) return quorv::kSeparationLoopNoStream;
  if (!allocator || !parser) return 0;
  for (;;) {
    CRefObj<IBuffer> buffer = allocator->GetFreeBuffer(quorv::kSeparationLoopHeadSize);
    if (!buffer) return 0;
    IBuffer* raw = buffer.get();
    if (buffer->GetBufferSize() < quorv::kSeparationLoopHeadSize) return 0;
    if (!quorv::separation_loop_detail::ReadUpTo(stream, raw, quorv::kSeparationLoopHeadSize)) return 0;

    uint32_t follow;
    std::memcpy(&follow, buffer->GetPointer(), 4);
    const uint64_t total = uint64_t{follow} + quorv::kSeparationLoopHeadSize;
    if (total > max_message) return 0;
    if (buffer->GetBufferSize() < total && !buffer->Realloc(static_cast<unsigned long>(total))) return 0;
    if (!quorv::separation_loop_detail::ReadUpTo(stream, raw, static_cast<unsigned long>(total))) return 0;

    parser->SeparationMessage(buffer->GetPointer(), buffer->GetSize(), raw);
  }
}
