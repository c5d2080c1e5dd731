// The encoder's frames read by a real decoder: ffprobe names the stream's
// profile, level, size and frame count; ffmpeg decodes the pictures, which
// must match the converter's planes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "encoder_fixture.h"
#include "service/desktop/rgb_to_i420.h"
#include "service/desktop/x264_encoder.h"
#include "service/wire_constants.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/synthetic_screen.h"
#include "support/temp_dir.h"

namespace quorv {
namespace {

using test::Description;
using test::Encode;
using test::ReadFrameHead;
using test::SyntheticScreen;

// Thirty frames: the count ffprobe must read and the number of pictures the decoded file must
// hold.
constexpr int kFrames = 30;

// Peak signal-to-noise ratio in dB of `n` bytes against the 255 peak. A mean squared error of 1
// gives 10 * log10(65025), about 48.1.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Identical bytes would divide by a zero error, so they are given a fixed 99 instead.
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// Each parameter is a (width, height) screen size.
class EncoderPeer : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(EncoderPeer, DecoderReadsEveryFrameAtTheEncodedSize) {
  if (!test::have_program("ffprobe") || !test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const int width = GetParam().first, height = GetParam().second;
  // The decoder reports `w` x `h` and the planes are that size, while the frame head keeps the
  // described width.
  const int w = EvenSize(width), h = EvenSize(height);
  CRefObj<IMemAlloctor> allocator(new CMemAlloctorEx<CMemBuffer>());
  CTransInfo info = Description(width, height);
  CRefObj<X264Encoder> encoder(new X264Encoder(true));
  encoder->SetFPS(30, 7000);
  encoder->SetInputInfo(&info);

  test::TempDir dir;
  std::string stream;
  std::vector<std::string> luma;  // the converter's Y plane of each frame
  for (int i = 0; i < kFrames; ++i) {
    const std::string bitmap = SyntheticScreen(width, height, i);
    CRefObj<IBuffer> frame = Encode(*encoder, allocator, bitmap);
    ASSERT_TRUE(frame) << encoder->LastError();
    const auto head = ReadFrameHead(frame);
    // Frame numbers start at 0 and rise by one per frame of this encoder.
    ASSERT_EQ(head.frame, i);
    ASSERT_EQ(head.width, static_cast<uint32_t>(width));
    // Only the bytes after each frame head are kept, so `stream` is a bare H.264 stream that
    // ffprobe and ffmpeg read with "-f h264".
    stream.append(frame->GetPointer() + kFrameHeadSize, frame->GetSize() - kFrameHeadSize);

    // The I420 layout is a Y plane of w*h bytes, then U and V of w*h/4 each. For 1920 x 1080 that
    // is 2073600 + 518400 + 518400 = 3110400 bytes.
    std::string planes(static_cast<size_t>(w * h * 3 / 2), '\0');
    I420Planes out;
    out.y = reinterpret_cast<uint8_t*>(&planes[0]);
    out.u = out.y + w * h;
    out.v = out.u + w * h / 4;
    out.y_stride = w;
    out.u_stride = out.v_stride = w / 2;
    ASSERT_TRUE(ConvertToI420(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size(), width, height, 32, out));
    // Only the Y plane is kept, and it is what each decoded picture is compared with.
    luma.push_back(planes.substr(0, static_cast<size_t>(w * h)));
  }
  const std::string file = dir.file("frames.h264");
  ASSERT_TRUE(test::write_file(file, stream));

  const std::string probe = test::run_program(
      {"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=profile,level,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", file});
  // ffprobe's default writer prints key=value lines, so each check looks for the whole line with
  // its newline.
  EXPECT_NE(probe.find("profile=Constrained Baseline\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("level=30\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=" + std::to_string(w) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(h) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(kFrames) + "\n"), std::string::npos) << probe;

  const std::string raw = dir.file("frames.yuv");
  test::run_program(
      {"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw});
  const std::string decoded = test::read_file(raw);
  const size_t frame_bytes = static_cast<size_t>(w * h * 3 / 2);
  // The raw yuv420p output lays the pictures end to end, each of `frame_bytes`, so 30 of them fill
  // the file exactly.
  ASSERT_EQ(decoded.size(), frame_bytes * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    // The first w*h bytes of each decoded picture are its Y plane. Only these are compared with
    // the converter's luma, and 35 dB must be reached.
    const double psnr = Psnr(reinterpret_cast<const uint8_t*>(decoded.data()) + frame_bytes * i,
                             reinterpret_cast<const uint8_t*>(luma[i].data()), luma[i].size());
    EXPECT_GE(psnr, 35.0) << "frame " << i;
  }

  // The last frame as a picture, for a person to look at.
  test::run_program(
      {"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-vf", "select=eq(n\\," + std::to_string(kFrames - 1) + ")",
       "-frames:v", "1", "-y",
       test::ArtefactPath("x264_encoder_" + std::to_string(width) + "x" + std::to_string(height) + ".png")});
}

// Each case is named after its size, such as 1920x1080. The odd 1023 x 767 case exercises the even
// sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, EncoderPeer, ::testing::Values(std::make_pair(1920, 1080), std::make_pair(1023, 767)),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace quorv
