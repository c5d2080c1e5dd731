#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every
# test and ends with "N passed, N failed". TSAN=1 builds and runs with
# ThreadSanitizer instead.
set -uo pipefail
cd "$(dirname "$0")"
# The system's programs first (Debian's python3 rather than a version-manager shim).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
bash deps/install.sh deps/build-packages.txt deps/test-packages.txt || exit 1

if [ "${TSAN:-0}" = 1 ]; then
  build=build-tsan; opts=(-DQUORV_TSAN=ON)
else
  build=build-asan; opts=(-DQUORV_SANITIZE=ON)
fi
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUORV_BENCH=OFF "${opts[@]}" >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || { echo "0 passed, 1 failed"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$(mktemp)
# A test that fails is run once more before it counts as failed: the peer tests
# start real servers and interpreters, which a loaded machine can delay past a
# test's wait. A test that fails twice fails the run.
(cd "$build" && ctest -j "$jobs" --output-on-failure --repeat until-pass:2 ${CTEST_EXTRA:-}) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.* ([0-9]+) tests failed out of.*/\1/' <<<"$summary")
rm -f "$log"
if [ -z "$summary" ]; then echo "0 passed, 1 failed"; exit 1; fi
echo "$((total - failed)) passed, $failed failed"
[ "$status" = 0 ] && [ "$failed" = 0 ]
