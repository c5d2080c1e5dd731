#!/bin/sh
# Builds one fuzz target with clang's libFuzzer (ASan+UBSan) and runs it for a
# bounded time over a scratch copy of its corpus.
# Usage: run_libfuzzer.sh CLANGXX OUT_BINARY CORPUS_DIR SECONDS INCLUDE_DIR SOURCES...
set -eu
clangxx=$1; out=$2; corpus=$3; seconds=$4; include=$5
shift 5
"$clangxx" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$include" -o "$out" "$@"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$out" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 "$scratch" "$corpus"
