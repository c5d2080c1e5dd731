// The screen agent's x264 settings as ffmpeg's libx264 options, for the
// benchmarks that measure ffmpeg's x11grab + libx264 as the agent's peer.
#pragma once

// Passed as -x264-params after "-preset ultrafast -tune zerolatency -profile:v baseline -threads 1".
constexpr char kAgentX264Params[] =
    "keyint=infinite:min-keyint=30:intra-refresh=1:ref=1:open-gop=1:slice-max-size=1500:no-deblock=1:crf=30:"
    "crf-max=50:qpmin=10:qpmax=69:qpstep=4:ipratio=1.4:aq-mode=1:aq-strength=1.0:mbtree=0:qcomp=0.6:8x8dct=1:"
    "me=hex:merange=16:subme=1:mixed-refs=0:fast-pskip=1:dct-decimate=1:psy-rd=1.0,0.0:repeat-headers=1:annexb=1:"
    "threads=1:sliced-threads=0:level=30";
