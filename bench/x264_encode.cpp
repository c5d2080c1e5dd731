// X264Encoder::Transfer over 60 moving 1080p screen bitmaps against libx264
// called directly with the same parameter record on the same frames, already
// converted to I420 outside the timed part. Both runs include opening and
// closing the codec. The two bitstreams must be byte-identical.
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
constexpr int kFrames = 60;
constexpr int kRounds = 3;
constexpr int kFps = 30;
constexpr unsigned kBitrate = 7000;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double total_ms = 0;
  std::vector<double> frame_ms;
  std::string stream;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

Run RawRun(std::vector<x264_picture_t>& pictures) {
  Run run;
  const auto start = Clock::now();
  x264_param_t param;
  quorv::X264Encoder::FillParams(&param, kWidth, kHeight, kFps, kBitrate);
  x264_t* encoder = x264_encoder_open(&param);
  for (x264_picture_t& picture : pictures) {
    const auto frame_start = Clock::now();
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    if (x264_encoder_encode(encoder, &nals, &count, &picture, &out) < 0) std::printf("raw encode failed\n");
    for (int i = 0; i < count; ++i) run.stream.append(reinterpret_cast<char*>(nals[i].p_payload), nals[i].i_payload);
    run.frame_ms.push_back(Ms(Clock::now() - frame_start));
  }
  x264_encoder_close(encoder);
  run.total_ms = Ms(Clock::now() - start);
  return run;
}

Run OurRun(const std::vector<CRefObj<IBuffer>>& bitmaps, IMemAlloctor* allocator) {
  Run run;
  quorv::CTransInfo info;
  info.width = kWidth;
  info.height = kHeight;
  info.bits_pixel = 32;
  const auto start = Clock::now();
  CRefObj<quorv::X264Encoder> encoder(new quorv::X264Encoder(true));
  encoder->SetFPS(kFps, kBitrate);
  encoder->SetInputInfo(&info);
  for (const CRefObj<IBuffer>& bitmap : bitmaps) {
    const auto frame_start = Clock::now();
    IBuffer* out = nullptr;
    if (!encoder->Transfer(bitmap.get(), &out, allocator)) std::printf("Transfer failed\n");
    CRefObj<IBuffer> frame;
    frame.Attach(out);
    run.frame_ms.push_back(Ms(Clock::now() - frame_start));
    if (frame) run.stream.append(frame->GetPointer() + quorv::kFrameHeadSize, frame->GetSize() - quorv::kFrameHeadSize);
  }
  encoder->Reset();
  run.total_ms = Ms(Clock::now() - start);
  return run;
}

void Measure() {
  CRefObj<IMemAlloctor> allocator(new CMemAlloctorEx<CMemBuffer>());
  std::vector<CRefObj<IBuffer>> bitmaps;
  std::vector<x264_picture_t> pictures(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const std::string bitmap = quorv::test::SyntheticScreen(kWidth, kHeight, i);
    bitmaps.push_back(cpy2buf(allocator, bitmap.data(), static_cast<unsigned long>(bitmap.size())));
    x264_picture_alloc(&pictures[i], X264_CSP_I420, kWidth, kHeight);
    quorv::I420Planes planes;
    planes.y = pictures[i].img.plane[0];
    planes.u = pictures[i].img.plane[1];
    planes.v = pictures[i].img.plane[2];
    planes.y_stride = pictures[i].img.i_stride[0];
    planes.u_stride = pictures[i].img.i_stride[1];
    planes.v_stride = pictures[i].img.i_stride[2];
    quorv::ConvertToI420(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size(), kWidth, kHeight, 32, planes);
  }

  // Alternate the two so that neither gets a warmer machine.
  Run raw, ours;
  for (int round = 0; round < kRounds; ++round) {
    Run r = RawRun(pictures);
    if (round == 0 || r.total_ms < raw.total_ms) raw = std::move(r);
    Run o = OurRun(bitmaps, allocator);
    if (round == 0 || o.total_ms < ours.total_ms) ours = std::move(o);
  }
  for (x264_picture_t& picture : pictures) x264_picture_clean(&picture);

  const bool identical = raw.stream == ours.stream;
  std::printf("bitstreams identical: %s (%zu bytes)\n", identical ? "yes" : "NO", ours.stream.size());
  std::printf("libx264 direct:   %8.1f ms for %d frames, per frame p50 %.2f ms, p99 %.2f ms\n", raw.total_ms, kFrames,
              Percentile(raw.frame_ms, 0.5), Percentile(raw.frame_ms, 0.99));
  std::printf("X264Encoder:      %8.1f ms for %d frames, per frame p50 %.2f ms, p99 %.2f ms\n", ours.total_ms, kFrames,
              Percentile(ours.frame_ms, 0.5), Percentile(ours.frame_ms, 0.99));
  if (!identical) throw CouldNotMeasure("the two bitstreams differ, so the runs did not do the same work");
  PrintRatio("x264_encode_1080p", raw.total_ms / ours.total_ms);
  PrintRatio("x264_frame_p99", Percentile(raw.frame_ms, 0.99) / Percentile(ours.frame_ms, 0.99));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
