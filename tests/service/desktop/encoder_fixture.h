// Shared by the encoder tests: a bitmap in a buffer, its description, and
// the fields of the 20-byte frame head.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"
#include "service/desktop/trans_info.h"
#include "service/desktop/x264_encoder.h"

namespace quorv::test {

struct FrameHeadFields {
  uint32_t counter, width, height, bits;
  uint16_t frame;
  uint8_t key, reserved;
};

inline FrameHeadFields ReadFrameHead(IBuffer* frame) {
  FrameHeadFields f{};
  const char* p = frame->GetPointer();
  std::memcpy(&f.counter, p, 4);
  std::memcpy(&f.width, p + 4, 4);
  std::memcpy(&f.height, p + 8, 4);
  std::memcpy(&f.bits, p + 12, 4);
  std::memcpy(&f.frame, p + 16, 2);
  f.key = static_cast<uint8_t>(p[18]);
  f.reserved = static_cast<uint8_t>(p[19]);
  return f;
}

inline CTransInfo Description(int width, int height, int bits = 32) {
  CTransInfo info;
  info.type = 4;
  info.width = width;
  info.height = height;
  info.bits_pixel = bits;
  info.clr_used = bits;
  return info;
}

// Encodes one bitmap; null on failure.
inline CRefObj<IBuffer> Encode(X264Encoder& encoder, IMemAlloctor* allocator, const std::string& bitmap) {
  CRefObj<IBuffer> input = cpy2buf(allocator, bitmap.data(), static_cast<unsigned long>(bitmap.size()));
  IBuffer* out = nullptr;
  if (!encoder.Transfer(input.get(), &out, allocator)) return nullptr;
  CRefObj<IBuffer> frame;
  frame.Attach(out);
  return frame;
}

}  // namespace quorv::test
