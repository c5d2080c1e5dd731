// The screen agent's x264 settings as ffmpeg's libx264 options, for the
// benchmarks that measure ffmpeg's x11grab + libx264 as the agent's peer.
#pragma once

#include <string>
#include <vector>

// Passed as -x264-params after "-preset ultrafast -tune zerolatency -profile:v baseline -threads 1".
constexpr char kAgentX264Params[] =
    "keyint=infinite:min-keyint=30:intra-refresh=1:ref=1:open-gop=1:slice-max-size=1500:no-deblock=1:crf=30:"
    "crf-max=50:qpmin=10:qpmax=69:qpstep=4:ipratio=1.4:aq-mode=1:aq-strength=1.0:mbtree=0:qcomp=0.6:8x8dct=1:"
    "me=hex:merange=16:subme=1:mixed-refs=0:fast-pskip=1:dct-decimate=1:psy-rd=1.0,0.0:repeat-headers=1:annexb=1:"
    "threads=1:sliced-threads=0:level=30";

// ffmpeg grabbing `size` ("WxH") of `display` at `framerate` frames a second
// and encoding it with libx264 as the agent does; the caller appends its
// output options (frame count, muxer, "-").
inline std::vector<std::string> FfmpegAgentEncoder(const std::string& display, const std::string& framerate,
                                                   const std::string& size) {
  return {"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", framerate,
          "-video_size", size, "-i", display, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
          "-tune", "zerolatency", "-profile:v", "baseline", "-threads", "1", "-x264-params", kAgentX264Params};
}
