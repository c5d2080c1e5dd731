#include "service/desktop/rgb_to_i420.h"

// SSE2 (part of every x86-64 processor) does 16 pixels of luma and 8 blocks
// of chroma a step; the scalar forms finish each row. Each bitmap row is read
// once: the first row of a block row gives luma only, the second its luma
// and the blocks' chroma from the same loads.
#include <emmintrin.h>

namespace quorv {
namespace {

// Scalar forms, for the columns the vector loops leave.
inline uint8_t Luma(const uint8_t* p) { return static_cast<uint8_t>((30u * p[3] + 59u * p[2] + 11u * p[1]) / 100); }
inline uint8_t Chroma1(const uint8_t* p) {
  return static_cast<uint8_t>((50u * p[1] + 12800 - 17u * p[3] - 33u * p[2]) / 100);
}
inline uint8_t Chroma2(const uint8_t* p) {
  return static_cast<uint8_t>((50u * p[3] + 12800 - 42u * p[2] - 8u * p[1]) / 100);
}

// (w1 b1 + w2 b2 + w3 b3 + bias) / 100 of eight pixels (two registers of four),
// as eight 16-bit lanes. `weights` holds (0, w1, w2, w3) twice as 16-bit
// lanes; every partial and sum stays within 16 signed bits, and the division
// is a high multiply: n / 100 == (n * 41944) >> 22 for n up to 25550.
inline __m128i Weighted8(__m128i px0, __m128i px1, __m128i weights, __m128i bias) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(px0, zero), weights);
  const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi8(px0, zero), weights);
  const __m128i c = _mm_madd_epi16(_mm_unpacklo_epi8(px1, zero), weights);
  const __m128i d = _mm_madd_epi16(_mm_unpackhi_epi8(px1, zero), weights);
  const __m128i s0 = _mm_add_epi32(_mm_madd_epi16(_mm_packs_epi32(a, b), ones), bias);
  const __m128i s1 = _mm_add_epi32(_mm_madd_epi16(_mm_packs_epi32(c, d), ones), bias);
  return _mm_srli_epi16(_mm_mulhi_epu16(_mm_packs_epi32(s0, s1), _mm_set1_epi16(static_cast<short>(41944))), 6);
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Pixels 1 and 3 of two registers: the odd pixels of eight.
inline __m128i OddPixels(__m128i r0, __m128i r1) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(r0, _MM_SHUFFLE(3, 1, 3, 1)),
                            _mm_shuffle_epi32(r1, _MM_SHUFFLE(3, 1, 3, 1)));
}

void LumaRow(const uint8_t* src, uint8_t* y, int count) {
  const __m128i weights = _mm_setr_epi16(0, 11, 59, 30, 0, 11, 59, 30);
  const __m128i bias = _mm_setzero_si128();
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    const uint8_t* p = src + 4 * j;
    const __m128i lo = Weighted8(Load(p), Load(p + 16), weights, bias);
    const __m128i hi = Weighted8(Load(p + 32), Load(p + 48), weights, bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), _mm_packus_epi16(lo, hi));
  }
  for (; j < count; ++j) y[j] = Luma(src + 4 * j);
}

// The second row of a row of 2x2 blocks, read once: its luma, and the
// chroma of each block from the block's last pixel (the row's odd pixels).
// `count` is even.
void LumaChromaRow(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int count) {
  const __m128i weights_y = _mm_setr_epi16(0, 11, 59, 30, 0, 11, 59, 30);
  const __m128i weights_u = _mm_setr_epi16(0, 50, -33, -17, 0, 50, -33, -17);
  const __m128i weights_v = _mm_setr_epi16(0, -8, -42, 50, 0, -8, -42, 50);
  const __m128i chroma_bias = _mm_set1_epi32(12800);
  const __m128i zero = _mm_setzero_si128();
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    const uint8_t* p = src + 4 * j;
    const __m128i r0 = Load(p), r1 = Load(p + 16), r2 = Load(p + 32), r3 = Load(p + 48);
    const __m128i lo = Weighted8(r0, r1, weights_y, zero);
    const __m128i hi = Weighted8(r2, r3, weights_y, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), _mm_packus_epi16(lo, hi));
    const __m128i odd0 = OddPixels(r0, r1);
    const __m128i odd1 = OddPixels(r2, r3);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + j / 2),
                     _mm_packus_epi16(Weighted8(odd0, odd1, weights_u, chroma_bias), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + j / 2),
                     _mm_packus_epi16(Weighted8(odd0, odd1, weights_v, chroma_bias), zero));
  }
  for (; j < count; j += 2) {
    const uint8_t* p = src + 4 * j;
    y[j] = Luma(p);
    y[j + 1] = Luma(p + 4);
    u[j / 2] = Chroma1(p + 4);
    v[j / 2] = Chroma2(p + 4);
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
    LumaChromaRow(row1, out.y + static_cast<ptrdiff_t>(out.y_stride) * (i + 1),
                  out.u + static_cast<ptrdiff_t>(out.u_stride) * (i / 2),
                  out.v + static_cast<ptrdiff_t>(out.v_stride) * (i / 2), w);
  }
  return true;
}

}  // namespace quorv
