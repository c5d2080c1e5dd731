// X264Encoder::Transfer over 60 moving 1080p screen bitmaps against libx264
// called directly with the same parameter record on the same frames, already
// converted to I420 outside the timed part. The two bitstreams must be
// byte-identical.
// Inputs arrive as in the screen agent, whose capture writes each bitmap into
// its one capture buffer on the encoding thread just before the encoder reads
// it: before each frame, outside the timed part, the next bitmap is copied
// into one reused buffer for X264Encoder, and the next converted picture into
// one reused picture for libx264. Both first frames include opening the codec
// (X264Encoder opens it in its first Transfer) and both totals the closing.
// For information, the same runs read each frame straight from its own
// buffer, which by then has left the caches (480 MB of bitmaps, 180 MB of
// pictures).
// Prints total and per-frame times (p50, p99) of each, then
// "RATIO x264_encode_1080p <raw/ours>" and "RATIO x264_frame_p99 <raw/ours>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <x264.h>

#include "bench_result.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/mem_buffer.h"
#include "service/desktop/rgb_to_i420.h"
#include "service/desktop/trans_info.h"
#include "service/desktop/x264_encoder.h"
#include "service/wire_constants.h"
#include "support/synthetic_screen.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const int kFrames = FullOrShort(60, 10);
const int kRounds = FullOrShort(5, 1);
constexpr int kFps = 30;
constexpr unsigned kBitrate = 7000;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How each frame reaches the encoder.
enum class Feed {
  kCaptured,    // copied into one reused input just before it is encoded
  kFromMemory,  // read from its own buffer, long out of the caches
};

struct Run {
  double total_ms = 0;  // opening, every frame and closing
  std::vector<double> frame_ms;
  std::string stream;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

quorv::I420Planes PlanesOf(x264_picture_t& picture) {
  quorv::I420Planes planes;
  planes.y = picture.img.plane[0];
  planes.u = picture.img.plane[1];
  planes.v = picture.img.plane[2];
  planes.y_stride = picture.img.i_stride[0];
  planes.u_stride = picture.img.i_stride[1];
  planes.v_stride = picture.img.i_stride[2];
  return planes;
}

void CopyPicture(const x264_picture_t& from, x264_picture_t& to) {
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? kHeight : kHeight / 2;
    std::memcpy(to.img.plane[plane], from.img.plane[plane], static_cast<size_t>(from.img.i_stride[plane]) * rows);
  }
}

Run RawRun(std::vector<x264_picture_t>& pictures, x264_picture_t& input, Feed feed) {
  Run run;
  x264_t* encoder = nullptr;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (feed == Feed::kCaptured) CopyPicture(pictures[i], input);
    x264_picture_t& picture = feed == Feed::kCaptured ? input : pictures[i];
    const auto frame_start = Clock::now();
    if (!encoder) {
      x264_param_t param;
      if (!quorv::X264Encoder::FillParams(&param, kWidth, kHeight, kFps, kBitrate) ||
          !(encoder = x264_encoder_open(&param))) {
        throw CouldNotMeasure("libx264 did not open with the encoder's parameters");
      }
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    if (x264_encoder_encode(encoder, &nals, &count, &picture, &out) < 0) {
      throw CouldNotMeasure("libx264 failed to encode a frame");
    }
    for (int n = 0; n < count; ++n) run.stream.append(reinterpret_cast<char*>(nals[n].p_payload), nals[n].i_payload);
    run.frame_ms.push_back(Ms(Clock::now() - frame_start));
  }
  const auto close_start = Clock::now();
  x264_encoder_close(encoder);
  run.total_ms = Ms(Clock::now() - close_start);
  for (double ms : run.frame_ms) run.total_ms += ms;
  return run;
}

Run OurRun(const std::vector<CRefObj<IBuffer>>& bitmaps, IBuffer* capture, IMemAlloctor* allocator, Feed feed) {
  Run run;
  quorv::CTransInfo info;
  info.width = kWidth;
  info.height = kHeight;
  info.bits_pixel = 32;
  CRefObj<quorv::X264Encoder> encoder(new quorv::X264Encoder(true));
  encoder->SetFPS(kFps, kBitrate);
  encoder->SetInputInfo(&info);
  for (const CRefObj<IBuffer>& bitmap : bitmaps) {
    if (feed == Feed::kCaptured) std::memcpy(capture->GetPointer(), bitmap->GetPointer(), bitmap->GetSize());
    const IBuffer* input = feed == Feed::kCaptured ? capture : bitmap.get();
    const auto frame_start = Clock::now();
    IBuffer* out = nullptr;
    if (!encoder->Transfer(input, &out, allocator)) throw CouldNotMeasure("Transfer failed: " + encoder->LastError());
    CRefObj<IBuffer> frame;
    frame.Attach(out);
    run.frame_ms.push_back(Ms(Clock::now() - frame_start));
    run.stream.append(frame->GetPointer() + quorv::kFrameHeadSize, frame->GetSize() - quorv::kFrameHeadSize);
  }
  const auto close_start = Clock::now();
  encoder->Reset();
  run.total_ms = Ms(Clock::now() - close_start);
  for (double ms : run.frame_ms) run.total_ms += ms;
  return run;
}

void Report(const char* name, const Run& run) {
  std::printf("%-30s %8.1f ms for %d frames, per frame p50 %.2f ms, p99 %.2f ms\n", name, run.total_ms, kFrames,
              Percentile(run.frame_ms, 0.5), Percentile(run.frame_ms, 0.99));
}

void Measure() {
  CRefObj<IMemAlloctor> allocator(new CMemAlloctorEx<CMemBuffer>());
  std::vector<CRefObj<IBuffer>> bitmaps;
  std::vector<x264_picture_t> pictures(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const std::string bitmap = quorv::test::SyntheticScreen(kWidth, kHeight, i);
    bitmaps.push_back(cpy2buf(allocator, bitmap.data(), static_cast<unsigned long>(bitmap.size())));
    if (x264_picture_alloc(&pictures[i], X264_CSP_I420, kWidth, kHeight) < 0 ||
        !quorv::ConvertToI420(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size(), kWidth, kHeight, 32,
                              PlanesOf(pictures[i]))) {
      throw CouldNotMeasure("could not prepare the converted pictures");
    }
  }
  // The capture buffer and the reused picture, as each side keeps them.
  CRefObj<IBuffer> capture = allocator->GetFreeBuffer(bitmaps[0]->GetSize());
  x264_picture_t input;
  if (!capture || x264_picture_alloc(&input, X264_CSP_I420, kWidth, kHeight) < 0) {
    throw CouldNotMeasure("could not allocate the inputs");
  }
  capture->SetSize(bitmaps[0]->GetSize());

  // Alternate the sides so that neither gets a warmer machine; keep each
  // side's fastest round.
  Run raw[2], ours[2];
  for (int round = 0; round < kRounds; ++round) {
    for (Feed feed : {Feed::kCaptured, Feed::kFromMemory}) {
      const int f = static_cast<int>(feed);
      Run r = RawRun(pictures, input, feed);
      if (round == 0 || r.total_ms < raw[f].total_ms) raw[f] = std::move(r);
      Run o = OurRun(bitmaps, capture.get(), allocator, feed);
      if (round == 0 || o.total_ms < ours[f].total_ms) ours[f] = std::move(o);
    }
  }
  for (x264_picture_t& picture : pictures) x264_picture_clean(&picture);
  x264_picture_clean(&input);

  const bool identical =
      raw[0].stream == ours[0].stream && raw[1].stream == ours[0].stream && ours[1].stream == ours[0].stream;
  std::printf("bitstreams identical: %s (%zu bytes)\n", identical ? "yes" : "NO", ours[0].stream.size());
  Report("libx264 direct:", raw[0]);
  Report("X264Encoder:", ours[0]);
  Report("libx264, frames from memory:", raw[1]);
  Report("X264Encoder, frames from memory:", ours[1]);
  std::printf("information: total ratio with frames from memory %.3f\n", raw[1].total_ms / ours[1].total_ms);
  if (!identical) throw CouldNotMeasure("the bitstreams differ, so the runs did not do the same work");
  PrintRatio("x264_encode_1080p", raw[0].total_ms / ours[0].total_ms);
  PrintRatio("x264_frame_p99", Percentile(raw[0].frame_ms, 0.99) / Percentile(ours[0].frame_ms, 0.99));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
