#include "service/desktop/rgb_to_i420.h"

// Each bitmap row is read once: the first row of a block row gives luma
// only, the second its luma and the blocks' chroma from the same loads. SSE2
// does 16 pixels a step, AVX2 32; the scalar forms finish each row. A screen
// bitmap is far larger than the caches, so the loops ask for the memory they
// will need a little ahead of it.
#include <immintrin.h>

namespace quorv {
namespace {

// How far ahead of the pixels in hand the loops prefetch the bitmap (enough
// to cover the memory latency at the rate the loops consume a row), and the
// planes they write, which the encoder's work since the last frame has
// usually pushed out of the caches.
constexpr size_t kPrefetchBitmapBytes = 1024;
constexpr size_t kPrefetchLumaBytes = 256;
constexpr size_t kPrefetchChromaBytes = kPrefetchLumaBytes / 2;

// A prefetch never faults, so near the end of a row or plane it may name
// memory past it; the address is formed as an integer for that reason.
inline void Prefetch(const uint8_t* p, size_t ahead) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + ahead), _MM_HINT_T0);
}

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

void LumaRowSse2(const uint8_t* src, uint8_t* y, int count) {
  const __m128i weights = _mm_setr_epi16(0, 11, 59, 30, 0, 11, 59, 30);
  const __m128i bias = _mm_setzero_si128();
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    const uint8_t* p = src + 4 * j;
    Prefetch(p, kPrefetchBitmapBytes);
    const __m128i lo = Weighted8(Load(p), Load(p + 16), weights, bias);
    const __m128i hi = Weighted8(Load(p + 32), Load(p + 48), weights, bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), _mm_packus_epi16(lo, hi));
  }
  for (; j < count; ++j) y[j] = Luma(src + 4 * j);
}

// The scalar end of a second row, from pixel j on.
inline void LumaChromaTail(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int j, int count) {
  for (; j < count; j += 2) {
    const uint8_t* p = src + 4 * j;
    y[j] = Luma(p);
    y[j + 1] = Luma(p + 4);
    u[j / 2] = Chroma1(p + 4);
    v[j / 2] = Chroma2(p + 4);
  }
}

// The second row of a row of 2x2 blocks, read once: its luma, and the
// chroma of each block from the block's last pixel (the row's odd pixels).
// `count` is even.
void LumaChromaRowSse2(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int count) {
  const __m128i weights_y = _mm_setr_epi16(0, 11, 59, 30, 0, 11, 59, 30);
  const __m128i weights_u = _mm_setr_epi16(0, 50, -33, -17, 0, 50, -33, -17);
  const __m128i weights_v = _mm_setr_epi16(0, -8, -42, 50, 0, -8, -42, 50);
  const __m128i chroma_bias = _mm_set1_epi32(12800);
  const __m128i zero = _mm_setzero_si128();
  int j = 0;
  for (; j + 16 <= count; j += 16) {
    const uint8_t* p = src + 4 * j;
    Prefetch(p, kPrefetchBitmapBytes);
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
  LumaChromaTail(src, y, u, v, j, count);
}

// AVX2: each pixel's weighted sum in two steps, bytes times signed byte
// weights summed in pairs (maddubs), then the pairs summed (hadd). The
// weights (0, w1, w2, w3) sit in every 32-bit lane. Every pair and sum stays
// within 16 signed bits: luma reaches 25500, chroma lies in -12750..12750
// before its bias of 12800. hadd works within each 128-bit half, so results
// come out in groups of four pixels that one permutation puts back in order.
#define QUORV_AVX2 __attribute__((target("avx2")))

constexpr int PackedWeights(int w1, int w2, int w3) {
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint8_t>(w1)) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(w2)) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(w3)) << 24);
}

QUORV_AVX2 inline __m256i Load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// n / 100 for n in 0..25550, as in Weighted8.
QUORV_AVX2 inline __m256i Div100(__m256i n) {
  return _mm256_srli_epi16(_mm256_mulhi_epu16(n, _mm256_set1_epi16(static_cast<short>(41944))), 6);
}

// The weighted sums of the pixels of two registers (eight each), as 16-bit
// lanes in the order 0-3, 8-11 | 4-7, 12-15.
QUORV_AVX2 inline __m256i Sums16(__m256i a, __m256i b, __m256i weights) {
  return _mm256_hadd_epi16(_mm256_maddubs_epi16(a, weights), _mm256_maddubs_epi16(b, weights));
}

// The 32 luma bytes of four registers in pixel order.
QUORV_AVX2 inline __m256i Luma32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i weights = _mm256_set1_epi32(PackedWeights(11, 59, 30));
  const __m256i lo = Div100(Sums16(a, b, weights));  // pixels 0-3, 8-11 | 4-7, 12-15
  const __m256i hi = Div100(Sums16(c, d, weights));  // 16 more
  // packus works within each half too: groups of four pixels 0, 2, 4, 6 | 1, 3, 5, 7.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The memory a 32-pixel step at bitmap p writing luma at y will need ahead.
inline void PrefetchStep32(const uint8_t* p, const uint8_t* y) {
  Prefetch(p, kPrefetchBitmapBytes);
  Prefetch(p, kPrefetchBitmapBytes + 64);
  Prefetch(y, kPrefetchLumaBytes);
}

QUORV_AVX2 void LumaRowAvx2(const uint8_t* src, uint8_t* y, int count) {
  int j = 0;
  for (; j + 32 <= count; j += 32) {
    const uint8_t* p = src + 4 * j;
    PrefetchStep32(p, y + j);
    const __m256i luma = Luma32(Load256(p), Load256(p + 32), Load256(p + 64), Load256(p + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j), luma);
  }
  for (; j < count; ++j) y[j] = Luma(src + 4 * j);
}

// Pixels 1, 3, 5, 7 of a and of b: the odd pixels of 16, in order.
QUORV_AVX2 inline __m256i OddPixels16(__m256i a, __m256i b) {
  const __m256i odd_first = _mm256_setr_epi32(1, 3, 5, 7, 0, 2, 4, 6);
  return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, odd_first), _mm256_permutevar8x32_epi32(b, odd_first),
                                   0x20);
}

QUORV_AVX2 void LumaChromaRowAvx2(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int count) {
  const __m256i weights_u = _mm256_set1_epi32(PackedWeights(50, -33, -17));
  const __m256i weights_v = _mm256_set1_epi32(PackedWeights(-8, -42, 50));
  const __m256i bias = _mm256_set1_epi16(12800);
  int j = 0;
  for (; j + 32 <= count; j += 32) {
    const uint8_t* p = src + 4 * j;
    PrefetchStep32(p, y + j);
    Prefetch(u + j / 2, kPrefetchChromaBytes);
    Prefetch(v + j / 2, kPrefetchChromaBytes);
    const __m256i a = Load256(p), b = Load256(p + 32), c = Load256(p + 64), d = Load256(p + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j), Luma32(a, b, c, d));
    const __m256i odd0 = OddPixels16(a, b), odd1 = OddPixels16(c, d);  // the 16 blocks' last pixels
    const __m256i u16 = Div100(_mm256_add_epi16(Sums16(odd0, odd1, weights_u), bias));
    const __m256i v16 = Div100(_mm256_add_epi16(Sums16(odd0, odd1, weights_v), bias));
    // Groups of four blocks: u 0, 2, v 0, 2 | u 1, 3, v 1, 3; put u in the low half, v in the high.
    const __m256i uv =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(u16, v16), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j / 2), _mm256_extracti128_si256(uv, 1));
  }
  LumaChromaTail(src, y, u, v, j, count);
}

#undef QUORV_AVX2

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

bool I420KernelAvailable(I420Kernel kernel) {
  switch (kernel) {
    case I420Kernel::kSse2:
      return true;
    case I420Kernel::kAvx2:
      return HasAvx2();
  }
  return false;
}

bool ConvertToI420(const uint8_t* bitmap, size_t size, int width, int height, int bits_per_pixel,
                   const I420Planes& out) {
  return ConvertToI420(bitmap, size, width, height, bits_per_pixel, out,
                       HasAvx2() ? I420Kernel::kAvx2 : I420Kernel::kSse2);
}

bool ConvertToI420(const uint8_t* bitmap, size_t size, int width, int height, int bits_per_pixel, const I420Planes& out,
                   I420Kernel kernel) {
  if (bits_per_pixel != 32 || !bitmap || width < 2 || height < 2) return false;
  const bool avx2 = kernel == I420Kernel::kAvx2;
  auto* const luma_row = avx2 ? LumaRowAvx2 : LumaRowSse2;
  auto* const luma_chroma_row = avx2 ? LumaChromaRowAvx2 : LumaChromaRowSse2;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (size / row_bytes < static_cast<size_t>(height)) return false;
  const int w = EvenSize(width), h = EvenSize(height);
  for (int i = 0; i < h; i += 2) {
    const uint8_t* row0 = bitmap + row_bytes * i;
    const uint8_t* row1 = row0 + row_bytes;
    luma_row(row0, out.y + static_cast<ptrdiff_t>(out.y_stride) * i, w);
    luma_chroma_row(row1, out.y + static_cast<ptrdiff_t>(out.y_stride) * (i + 1),
                    out.u + static_cast<ptrdiff_t>(out.u_stride) * (i / 2),
                    out.v + static_cast<ptrdiff_t>(out.v_stride) * (i / 2), w);
  }
  return true;
}

}  // namespace quorv
