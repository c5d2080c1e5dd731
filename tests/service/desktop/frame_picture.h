// Whether a frame the screen agent handed over shows the picture a test drew
// on its X server: the first frame of an H.264 stream, decoded by ffmpeg,
// against the luma of the picture as the agent converts it. Header-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "service/desktop/rgb_to_i420.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace quorv::test {

inline double LumaPsnr(const std::string& decoded, const std::string& expected) {
  double sum = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double d = static_cast<double>(static_cast<uint8_t>(decoded[i])) - static_cast<uint8_t>(expected[i]);
    sum += d * d;
  }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(expected.size())));
}

// The PSNR of the luma of the first frame of `h264` (decoded into `raw`)
// against `picture` (width * height pixels, bytes alpha, red, green, blue,
// top row first, as DrawOnRoot takes it); 0 when the stream does not decode
// to a frame of that size. The agent hands a head over bottom row first.
inline double FirstFramePsnr(const std::string& h264, const std::string& raw, const std::string& picture, int width,
                             int height) {
  std::string flipped;
  for (int row = height - 1; row >= 0; --row) {
    flipped += picture.substr(static_cast<size_t>(row) * width * 4, static_cast<size_t>(width) * 4);
  }
  const size_t luma = static_cast<size_t>(width) * height;
  std::string planes(luma * 3 / 2, '\0');
  I420Planes out;
  out.y = reinterpret_cast<uint8_t*>(&planes[0]);
  out.u = out.y + luma;
  out.v = out.u + luma / 4;
  out.y_stride = width;
  out.u_stride = out.v_stride = width / 2;
  if (!ConvertToI420(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size(), width, height, 32, out)) {
    return 0;
  }
  run_program({"ffmpeg", "-v", "error", "-f", "h264", "-i", h264, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
               "yuv420p", "-y", raw});
  const std::string decoded = read_file(raw);
  if (decoded.size() != planes.size()) return 0;
  return LumaPsnr(decoded, planes.substr(0, luma));
}

}  // namespace quorv::test
