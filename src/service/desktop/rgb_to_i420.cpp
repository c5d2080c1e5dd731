#include "service/desktop/rgb_to_i420.h"

namespace quorv {
namespace {

// One row of luma; the compiler turns the division by a constant into a
// multiply and vectorises the loop.
void LumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, int count) {
  for (int j = 0; j < count; ++j) {
    const uint32_t b1 = src[4 * j + 1], b2 = src[4 * j + 2], b3 = src[4 * j + 3];
    y[j] = static_cast<uint8_t>((30 * b3 + 59 * b2 + 11 * b1) / 100);
  }
}

// Chroma of one row of 2x2 blocks from the odd pixels of the block's second
// row (each block's last pixel in memory order).
void ChromaRow(const uint8_t* __restrict src, uint8_t* __restrict u, uint8_t* __restrict v, int blocks) {
  for (int k = 0; k < blocks; ++k) {
    const uint8_t* p = src + 8 * k + 4;
    const uint32_t b1 = p[1], b2 = p[2], b3 = p[3];
    u[k] = static_cast<uint8_t>((50 * b1 + 12800 - 17 * b3 - 33 * b2) / 100);
    v[k] = static_cast<uint8_t>((50 * b3 + 12800 - 42 * b2 - 8 * b1) / 100);
  }
}

}  // namespace

bool ConvertToI420(const uint8_t* bitmap, size_t size, int width, int height, int bits_per_pixel,
                   const I420Planes& out) {
  if (bits_per_pixel != 32 || !bitmap || width < 2 || height < 2) return false;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (size / row_bytes < static_cast<size_t>(height)) return false;
  const int w = EvenSize(width), h = EvenSize(height);
  for (int i = 0; i < h; i += 2) {
    const uint8_t* row0 = bitmap + row_bytes * i;
    const uint8_t* row1 = row0 + row_bytes;
    LumaRow(row0, out.y + static_cast<ptrdiff_t>(out.y_stride) * i, w);
    LumaRow(row1, out.y + static_cast<ptrdiff_t>(out.y_stride) * (i + 1), w);
    ChromaRow(row1, out.u + static_cast<ptrdiff_t>(out.u_stride) * (i / 2),
              out.v + static_cast<ptrdiff_t>(out.v_stride) * (i / 2), w / 2);
  }
  return true;
}

}  // namespace quorv
