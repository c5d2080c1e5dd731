#!/bin/sh
# Builds every fuzz target once as a libFuzzer program (clang, ASan and UBSan,
# coverage feedback from every library it links) into a build folder of its
# own, for the bounded runs of run_libfuzzer.sh. Incremental: a second call
# rebuilds only what changed.
# Usage: build_libfuzzer.sh SOURCE_DIR BUILD_DIR CLANG CLANGXX
set -eu
src=$1; out=$2; cc=$3; cxx=$4
log="$out.configure.log"
# Optimised a little, as libFuzzer wants speed, with line tables for the
# stack traces of what it finds.
flags="-O1 -gline-tables-only"
if ! cmake -S "$src" -B "$out" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
    -DQUORV_FUZZ=ON -DQUORV_SANITIZE=ON -DQUORV_BENCH=OFF >"$log" 2>&1; then
  cat "$log"
  echo "build_libfuzzer.sh: configuring $out failed" >&2
  exit 1
fi
cmake --build "$out" -j "$(nproc)" --target quorv_fuzzers
