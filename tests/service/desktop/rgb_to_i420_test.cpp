#include "service/desktop/rgb_to_i420.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace quorv {
namespace {

const std::string kOracle = QUORV_SOURCE_DIR "/tests/service/desktop/i420_oracle.py";

// Y, U and V planes of the even part, packed without gaps; with the given
// kernel, or the one the processor gets by default.
std::string Convert(const std::string& bitmap, int width, int height, int bits = 32,
                    std::optional<I420Kernel> kernel = std::nullopt) {
  const int w = EvenSize(width), h = EvenSize(height);
  std::string out(static_cast<size_t>(w * h + 2 * (w / 2) * (h / 2)), '\x55');
  I420Planes planes;
  planes.y = reinterpret_cast<uint8_t*>(&out[0]);
  planes.u = planes.y + w * h;
  planes.v = planes.u + (w / 2) * (h / 2);
  planes.y_stride = w;
  planes.u_stride = planes.v_stride = w / 2;
  const auto* data = reinterpret_cast<const uint8_t*>(bitmap.data());
  if (!(kernel ? ConvertToI420(data, bitmap.size(), width, height, bits, planes, *kernel)
               : ConvertToI420(data, bitmap.size(), width, height, bits, planes))) {
    return "<failed>";
  }
  return out;
}

std::string OracleInput(const std::string& bitmap, uint32_t width, uint32_t height) {
  std::string in(8, '\0');
  std::memcpy(&in[0], &width, 4);
  std::memcpy(&in[4], &height, 4);
  return in + bitmap;
}

std::string RandomBitmap(int width, int height, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bitmap(static_cast<size_t>(width) * 4 * height, '\0');
  for (char& c : bitmap) c = static_cast<char>(gen() & 0xFF);
  return bitmap;
}

// The vector forms for each instruction set this processor has; every one
// must give the same bytes.
std::vector<I420Kernel> AvailableKernels() {
  std::vector<I420Kernel> kernels;
  for (I420Kernel kernel : {I420Kernel::kSse2, I420Kernel::kAvx2}) {
    if (I420KernelAvailable(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

std::string KernelName(I420Kernel kernel) { return kernel == I420Kernel::kSse2 ? "SSE2" : "AVX2"; }

TEST(RgbToI420, BlueByteWeighsThirty) {
  // Four pixels (alpha, 0, 0, 0xFF): luma 76, chroma 84 and 255.
  std::string bitmap;
  for (int i = 0; i < 4; ++i) bitmap += std::string("\x80\x00\x00\xff", 4);
  EXPECT_EQ(Convert(bitmap, 2, 2), std::string("\x4c\x4c\x4c\x4c\x54\xff", 6));
}

// Random bitmaps of sizes that end their rows in each part of the vector
// loops (16 or 32 pixels a step) and the scalar forms after them (odd sizes
// lose their last column or row), up to a whole screen width.
TEST(RgbToI420, MatchesTheReferenceBitForBit) {
  struct Case {
    int width, height;
  } cases[] = {{64, 48}, {33, 17}, {2, 2}, {3, 3}, {38, 7}, {47, 4}, {1922, 5}, {1919, 9}};
  std::vector<std::string> bitmaps, inputs;
  for (const Case& c : cases) {
    bitmaps.push_back(RandomBitmap(c.width, c.height, static_cast<unsigned>(c.width * 1000 + c.height)));
    inputs.push_back(OracleInput(bitmaps.back(), c.width, c.height));
  }
  auto expected = test::run_python_oracle(kOracle, "i420", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (I420Kernel kernel : AvailableKernels()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(KernelName(kernel) + " " + std::to_string(cases[i].width) + "x" + std::to_string(cases[i].height));
      ASSERT_TRUE(expected[i].has_value());
      EXPECT_EQ(test::to_hex(Convert(bitmaps[i], cases[i].width, cases[i].height, 32, kernel)),
                test::to_hex(*expected[i]));
    }
  }
}

TEST(RgbToI420, RefusesWhatItCannotReadSafely) {
  const std::string bitmap = RandomBitmap(8, 8, 1);
  EXPECT_EQ(Convert(bitmap, 8, 8, 24), "<failed>");                           // not 32 bits a pixel
  EXPECT_EQ(Convert(bitmap.substr(0, bitmap.size() - 1), 8, 8), "<failed>");  // one byte short
  EXPECT_EQ(Convert(bitmap, 1, 8), "<failed>");
  EXPECT_EQ(Convert(bitmap, 8, 1), "<failed>");
  EXPECT_NE(Convert(bitmap, 8, 8), "<failed>");
}

// Every byte triple, as each pixel's luma and as a block's chroma: the
// vector arithmetic must neither saturate nor round anywhere in the range.
TEST(RgbToI420, EveryByteTripleConvertsExactly) {
  constexpr int kSide = 512;  // 256 x 256 blocks, one (b2, b3) pair each
  std::string bitmap(static_cast<size_t>(kSide) * kSide * 4, '\0');
  std::vector<uint8_t> y(kSide * kSide), u(kSide * kSide / 4), v(kSide * kSide / 4);
  I420Planes planes;
  planes.y = y.data();
  planes.u = u.data();
  planes.v = v.data();
  planes.y_stride = kSide;
  planes.u_stride = planes.v_stride = kSide / 2;
  const std::vector<I420Kernel> kernels = AvailableKernels();
  std::vector<int> wrong(kernels.size());
  for (uint32_t b1 = 0; b1 < 256; ++b1) {
    for (int row = 0; row < kSide; ++row) {
      for (int col = 0; col < kSide; ++col) {
        char* p = &bitmap[(static_cast<size_t>(row) * kSide + col) * 4];
        p[0] = static_cast<char>(0xFF);
        p[1] = static_cast<char>(b1);
        p[2] = static_cast<char>(row / 2);
        p[3] = static_cast<char>(col / 2);
      }
    }
    for (size_t k = 0; k < kernels.size(); ++k) {
      ASSERT_TRUE(ConvertToI420(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size(), kSide, kSide, 32,
                                planes, kernels[k]));
      for (uint32_t b2 = 0; b2 < 256; ++b2) {
        for (uint32_t b3 = 0; b3 < 256; ++b3) {
          const size_t block = b2 * (kSide / 2) + b3;
          const size_t corner = 2 * b2 * kSide + 2 * b3;
          const uint8_t luma = static_cast<uint8_t>((30 * b3 + 59 * b2 + 11 * b1) / 100);
          for (size_t pixel : {corner, corner + 1, corner + kSide, corner + kSide + 1}) wrong[k] += y[pixel] != luma;
          wrong[k] += u[block] != (50 * b1 + 12800 - 17 * b3 - 33 * b2) / 100;
          wrong[k] += v[block] != (50 * b3 + 12800 - 42 * b2 - 8 * b1) / 100;
        }
      }
    }
  }
  for (size_t k = 0; k < kernels.size(); ++k) EXPECT_EQ(wrong[k], 0) << KernelName(kernels[k]);
}

}  // namespace
}  // namespace quorv
