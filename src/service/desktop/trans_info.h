// ITransInfo, the description of the pictures a transform reads or writes,
// and CTransInfo, the plain record the screen agent fills for its encoder.
// A description is set up by its owner before it is handed to a transform and
// read only afterwards, on the transform's thread.
#pragma once

#include <cstdint>

namespace quorv {

class ITransInfo {
 public:
  virtual ~ITransInfo() = default;
  virtual int GetType() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int BitsPixel() const = 0;
  virtual int Pitch() const = 0;
  virtual int Compression() const = 0;  // 0: uncompressed RGB
  virtual int GetClrUsed() const = 0;
  virtual const void* GetPalette() const = 0;
  virtual uint32_t GetRMask() const = 0;
  virtual uint32_t GetGMask() const = 0;
  virtual uint32_t GetBMask() const = 0;
  virtual int GetRatio() const = 0;
  virtual int GetFrame() const = 0;
  virtual int GetTotalFrames() const = 0;
};

// Every field public; a default record describes nothing (all zero).
class CTransInfo : public ITransInfo {
 public:
  int type = 0;
  int width = 0;
  int height = 0;
  int bits_pixel = 0;
  int pitch = 0;
  int compression = 0;
  int clr_used = 0;
  const void* palette = nullptr;
  uint32_t r_mask = 0;
  uint32_t g_mask = 0;
  uint32_t b_mask = 0;
  int ratio = 0;
  int frame = 0;
  int total_frames = 0;

  int GetType() const override { return type; }
  int Width() const override { return width; }
  int Height() const override { return height; }
  int BitsPixel() const override { return bits_pixel; }
  int Pitch() const override { return pitch; }
  int Compression() const override { return compression; }
  int GetClrUsed() const override { return clr_used; }
  const void* GetPalette() const override { return palette; }
  uint32_t GetRMask() const override { return r_mask; }
  uint32_t GetGMask() const override { return g_mask; }
  uint32_t GetBMask() const override { return b_mask; }
  int GetRatio() const override { return ratio; }
  int GetFrame() const override { return frame; }
  int GetTotalFrames() const override { return total_frames; }
};

}  // namespace quorv
