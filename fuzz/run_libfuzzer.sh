#!/bin/sh
# Runs one libFuzzer program (fuzz_<name>_libfuzzer) for a bounded time over a
# scratch copy of its corpus. An input that fails is kept in CRASH_DIR, named
# after the target, to be fixed and then added to the corpus.
# Usage: run_libfuzzer.sh PROGRAM CORPUS_DIR SECONDS CRASH_DIR
set -eu
program=$1; corpus=$2; seconds=$3; crashes=$4
mkdir -p "$crashes"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$program" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$crashes/$(basename "$program")-" "$scratch" "$corpus"
