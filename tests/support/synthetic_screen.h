// Synthetic screen bitmaps for the capture and encoding tests: 32-bit pixels
// (alpha, red, green, blue), rows of width * 4 bytes, with smooth gradients,
// bars and a block that moves with the frame number, so an encoder sees both
// still and moving areas. Deterministic; header-only, no state.
#pragma once

#include <cstdint>
#include <string>

namespace quorv::test {

inline std::string SyntheticScreen(int width, int height, int frame) {
  std::string bitmap(static_cast<size_t>(width) * 4 * height, '\0');
  const int box = height / 4;
  const int box_x = (frame * 23) % (width > box ? width - box : 1);
  const int box_y = (frame * 11) % (height > box ? height - box : 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(&bitmap[(static_cast<size_t>(y) * width + x) * 4]);
      int r = x * 255 / (width > 1 ? width - 1 : 1);
      int g = y * 255 / (height > 1 ? height - 1 : 1);
      int b = ((x / 64 + y / 64) % 2) ? 200 : 60;
      if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box) {
        r = 250;
        g = 240 - (x - box_x) * 200 / (box > 0 ? box : 1);
        b = 20;
      }
      p[0] = 0xFF;
      p[1] = static_cast<unsigned char>(r);
      p[2] = static_cast<unsigned char>(g);
      p[3] = static_cast<unsigned char>(b);
    }
  }
  return bitmap;
}

}  // namespace quorv::test
