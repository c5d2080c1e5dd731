// SeparationMessageLoop: the plugins' blocking read loop. Reads one message
// at a time by its 8-byte head (a 32-bit little-endian count of the bytes
// that follow the first 8, then 4 more head bytes) from an IPluginStreamRaw
// and hands each whole message to the parser's SeparationMessage.
// Over a stream that reads in place (IPluginStreamReadInPlace) it takes each
// received piece whole instead and hands the messages inside it over where
// they lie, so a large message reaches the parser without a copy.
// Runs on the plugin's own thread until the stream fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"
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

// The loop over a stream that reads in place: each received piece is taken
// as it lies, and every whole message inside it goes to the parser where it
// is (a view of the piece); only a message that came in several pieces is
// copied together. Ends as the copying loop does.
template <class PARSER>
long LoopInPlace(IPluginStreamReadInPlace* reader, IMemAlloctor* allocator, PARSER* parser,
                 unsigned long max_message) {
  CRefObj<IBuffer> partial;  // the bytes so far of a message that spans pieces
  unsigned long want = 0;    // its whole size once its head is in, its head size before
  for (;;) {
    CRefObj<IBuffer> piece;
    if (reader->ReadInPlace(max_message, &piece) != 0 || !piece || piece->GetSize() == 0) return 0;
    char* at = piece->GetPointer();
    unsigned long left = piece->GetSize();
    while (left > 0) {
      if (!partial) {
        uint64_t total = 0;
        if (left >= kSeparationLoopHeadSize) {
          uint32_t follow;
          std::memcpy(&follow, at, 4);
          total = uint64_t{follow} + kSeparationLoopHeadSize;
          if (total > max_message) return 0;
          if (total <= left) {
            const unsigned long size = static_cast<unsigned long>(total);
            CRefObj<IBuffer> message = size == piece->GetSize()
                                           ? piece
                                           : CRefObj<IBuffer>(new CStoreBuffer_T<CRefObj<IBuffer>>(piece, at, size));
            parser->SeparationMessage(at, size, message.get());
            at += size;
            left -= size;
            continue;
          }
        }
        want = total != 0 ? static_cast<unsigned long>(total) : kSeparationLoopHeadSize;
        partial = allocator->GetFreeBuffer(want);
        if (!partial || partial->GetBufferSize() < want) return 0;
      }
      const unsigned long n = std::min(left, want - partial->GetSize());
      std::memcpy(partial->GetPointer() + partial->GetSize(), at, n);
      partial->SetSize(partial->GetSize() + n);
      at += n;
      left -= n;
      if (partial->GetSize() == kSeparationLoopHeadSize && want == kSeparationLoopHeadSize) {
        uint32_t follow;
        std::memcpy(&follow, partial->GetPointer(), 4);
        const uint64_t total = uint64_t{follow} + kSeparationLoopHeadSize;
        if (total > max_message) return 0;
        want = static_cast<unsigned long>(total);
        if (partial->GetBufferSize() < want && !partial->Realloc(want)) return 0;
      }
      if (partial->GetSize() == want) {
        CRefObj<IBuffer> message = std::move(partial);
        parser->SeparationMessage(message->GetPointer(), message->GetSize(), message.get());
      }
    }
  }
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
  if (auto* reader = dynamic_cast<IPluginStreamReadInPlace*>(stream)) {
    return quorv::separation_loop_detail::LoopInPlace(reader, allocator, parser, max_message);
  }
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
