// The screen bitmap to planar 4:2:0 conversion that feeds the encoder.
// Bitmap: 32-bit pixels, bytes (alpha, b1, b2, b3) = (alpha, red, green,
// blue) in the agent's capture, rows of width * 4 bytes with no gap, taken in
// memory order (the agent's bottom row first, which the peer expects).
// Weights as peers decode them: luma (30 b3 + 59 b2 + 11 b1) / 100; chroma of
// each 2x2 block from its last pixel in memory order (the lower right one):
// plane 1 (50 b1 - 17 b3 - 33 b2 + 12800) / 100, plane 2 (50 b3 - 42 b2 -
// 8 b1 + 12800) / 100, all in unsigned integer arithmetic.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorv {

struct I420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;  // chroma plane 1
  uint8_t* v = nullptr;  // chroma plane 2
  int y_stride = 0;
  int u_stride = 0;
  int v_stride = 0;
};

// Even part of a size: what the encoder encodes of an odd width or height.
inline int EvenSize(int n) { return n & ~1; }

// Converts the (width & ~1) x (height & ~1) top-left part, in memory order, of
// a width x height bitmap of `size` bytes into the planes, which must hold
// that many luma samples and a quarter as many of each chroma. False (planes
// untouched) when bits_per_pixel is not 32, width or height is below 2, or
// the bitmap is shorter than width * 4 * height bytes.
// Uses the widest instruction set the processor has (see I420Kernel).
bool ConvertToI420(const uint8_t* bitmap, size_t size, int width, int height, int bits_per_pixel,
                   const I420Planes& out);

// The instruction sets the conversion can run on; all write the same bytes.
// SSE2 is part of every x86-64 processor; AVX2 does twice the pixels a step
// and is used where the processor and the system support it.
enum class I420Kernel { kSse2, kAvx2 };
bool I420KernelAvailable(I420Kernel kernel);
// As above with the given kernel, which must be available.
bool ConvertToI420(const uint8_t* bitmap, size_t size, int width, int height, int bits_per_pixel, const I420Planes& out,
                   I420Kernel kernel);

}  // namespace quorv
