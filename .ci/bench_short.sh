#!/usr/bin/env bash
# Runs every benchmark of a build folder once in its short run
# (QUORV_BENCH_SHORT=1, seconds each) and checks that each exits with status 0
# and ends with its RATIO lines. The programs are those bench/benchmarks.txt
# of the build lists (every quorv_bench of bench/*.cmake), and every
# bench/*.cpp must be among them. Prints each program's time; fails at the
# end when any failed.
#   .ci/bench_short.sh <build folder>
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: .ci/bench_short.sh <build folder>}
list=$build/bench/benchmarks.txt
[ -f "$list" ] || {
  echo "bench_short: no $list (configure with -DQUORV_BENCH=ON)" >&2
  exit 1
}
export QUORV_BENCH_SHORT=1
failed=()
for source in bench/*.cpp; do
  grep -q "^$(basename "$source") " "$list" || failed+=("$(basename "$source"): not built")
done
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
while read -r source program; do
  [ -n "$source" ] || continue
  start=$SECONDS
  # A hung benchmark fails rather than holding CI.
  timeout -k 10 300 "$program" >"$out" 2>"$err" </dev/null
  status=$?
  took=$((SECONDS - start))
  # The last lines of its standard output are RATIO lines, at least one.
  tail_ok=$(awk '/^RATIO [^ ]+ [0-9.]+$/ { ratio = 1; next } { ratio = 0 } END { print ratio + 0 }' "$out")
  if [ "$status" = 0 ] && [ "$tail_ok" = 1 ]; then
    printf 'bench_short: %-32s %3d s  %s\n' "$(basename "$program")" "$took" "$(grep -c '^RATIO ' "$out") RATIO lines"
  else
    cat "$out" "$err"
    printf 'bench_short: %-32s %3d s  FAILED (status %s)\n' "$(basename "$program")" "$took" "$status"
    failed+=("$source: status $status")
  fi
done <"$list"
if [ ${#failed[@]} != 0 ]; then
  printf 'bench_short: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "bench_short: every benchmark ran to its RATIO lines"
