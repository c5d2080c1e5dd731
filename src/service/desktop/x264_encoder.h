// X264Encoder: turns one 32-bit screen bitmap into one H.264 access unit
// behind the 20-byte frame head that peers receive unchanged:
//   u32 encoder counter, u32 width, u32 height, u32 bits per pixel (of the
//   input description), u16 frame number since the codec opened, byte 1 for
//   a key frame, byte 0, then the NAL units (Annex B) in x264's order.
// Low latency: one thread, "ultrafast"/"zerolatency", baseline at level 3.0,
// periodic intra refresh instead of repeated key frames, slices of at most
// 1500 bytes.
// An encoder is used by one thread at a time and takes no lock; only the
// process-wide encoder counter is shared (atomically).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service/desktop/transform.h"

struct x264_param_t;

namespace quorv {

class X264Encoder : public CTransf {
 public:
  // `flag` is kept for callers that pass it; it changes nothing.
  explicit X264Encoder(bool flag = true);
  ~X264Encoder() override;
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  // Frame rate and bit rate (kbit/s) used by the next opening of the codec.
  void SetFPS(unsigned char fps, unsigned int bitrate);

  // Closes the codec; the next Transfer opens it again with the then current
  // input description and restarts the frame numbers at 0.
  void Reset() override;
  unsigned int GetOutputType() override;
  // Encodes one bitmap of the input description's size (rows of width * 4
  // bytes). False, with the reason in LastError(), when there is no input
  // description or allocator, the codec cannot open ("x264_encoder_open
  // failed"), the bitmap cannot be converted ("rgb to yuv failed.") or x264
  // fails ("x264_encoder_encode failed"). An odd width or height encodes its
  // even part; the head keeps the description's size.
  bool Transfer(const IBuffer* input, IBuffer** output, IMemAlloctor* allocator) override;

  // Opens the codec for the input description when it is closed.
  bool OpenCodec();
  // Converts a bitmap into the codec's picture; the codec must be open.
  bool RGB2YUV(const IBuffer* input);

  const std::string& LastError() const { return m_error; }

  // The parameter record this encoder opens x264 with, for an encoded size of
  // width x height; false when x264 rejects the preset or profile. Lets a
  // caller drive libx264 directly with exactly the same settings.
  static bool FillParams(x264_param_t* param, int width, int height, unsigned int fps, unsigned int bitrate);

  // The process-wide encoder counter as it stands.
  static uint32_t Counter();

 private:
  struct Codec;

  std::unique_ptr<Codec> m_codec;  // open codec and its picture; null while closed
  std::string m_error;
  uint16_t m_frame = 0;  // frames encoded since the codec opened
  unsigned int m_fpsNum = 10;
  unsigned int m_bitrate = 7000;
};

}  // namespace quorv
