#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan (clang),
# runs every test and ends with "N passed, N failed, N skipped". TSAN=1 builds
# and runs with ThreadSanitizer instead (and any race report fails the run);
# BUILD_TYPE=Release builds the shipped configuration (as ./run.sh does, no
# sanitizer) into build-release-tests. TEST_SUBSYSTEMS ("remote;vpn") builds
# and runs only those subsystems' tests. CTEST_EXTRA adds ctest arguments (a -L
# or -R selection, say); QUORV_CMAKE_EXTRA adds cmake ones. QUORV_BENCH=ON
# also builds the benchmarks (bench/; off by default for time), which
# .ci/bench_short.sh then runs.
set -uo pipefail
cd "$(dirname "$0")"
# The system's programs first (Debian's python3 rather than a version-manager shim).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH

# Every way out before the tests ran says why and still ends with the count line.
fail() {
  echo "test.sh: $1" >&2
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
}

bash deps/install.sh deps/build-packages.txt deps/test-packages.txt ||
  fail "installing the Debian packages failed (see above)"

# The sanitizer builds use clang, whose libFuzzer makes the fuzz targets'
# bounded runs in the same build (fuzz/CMakeLists.txt). They are optimised a
# little (-O1: the programs run faster under the sanitizers) with line tables
# only (for the sanitizers' stack traces): less to compile and link than -O0 -g.
# The Debug build type keeps the asserts on (no NDEBUG).
sanitizer_build=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only")
if [ "${TSAN:-0}" = 1 ]; then
  build=build-tsan; opts=("${sanitizer_build[@]}" -DQUORV_TSAN=ON)
elif [ "${BUILD_TYPE:-Debug}" = Release ]; then
  build=build-release-tests; opts=(-DCMAKE_BUILD_TYPE=Release)
else
  build=build-asan; opts=("${sanitizer_build[@]}" -DQUORV_SANITIZE=ON)
fi
opts+=("-DQUORV_TEST_SUBSYSTEMS=${TEST_SUBSYSTEMS:-}")
select=()
if [ -n "${TEST_SUBSYSTEMS:-}" ]; then select=(-L "^(${TEST_SUBSYSTEMS//;/|})\$"); fi
jobs=$(nproc)
# New build folders use Ninja; one made earlier keeps the generator it has.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC2086  # QUORV_CMAKE_EXTRA is a list of words
cmake -S . -B "$build" "-DQUORV_BENCH=${QUORV_BENCH:-OFF}" "${opts[@]}" ${QUORV_CMAKE_EXTRA:-} >"$log" 2>&1 || {
  cat "$log"
  fail "configuring $build failed (cmake output above)"
}
cmake --build "$build" -j "$jobs" || fail "building $build failed (compiler output above)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ "${TSAN:-0}" = 1 ]; then
  # Each ThreadSanitizer report, of a test or of a program a test starts,
  # goes to a file of its own in $build/tsan-reports (the process's exit
  # status still fails the test), so that a report fails the run also when
  # its test passed on the retry or never looked at the program's status.
  # tests/tsan.supp says what is suppressed and why.
  tsan_reports=$PWD/$build/tsan-reports
  rm -rf "$tsan_reports" && mkdir -p "$tsan_reports" && chmod 1777 "$tsan_reports"
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:log_path=$tsan_reports/report${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
# A test that fails is run once more before it counts as failed: the peer tests
# start real servers and interpreters, which a loaded machine can delay past a
# test's wait. A test that fails twice fails the run; one that passed on its
# second try is listed at the end, so that it gets fixed rather than hidden.
# One test more than cores: about a sixth of the suite's test time is spent
# waiting on peers and servers, which the extra test fills.
# The long tests start first (tests/test_costs.txt says why), until the build
# folder has figures of its own.
costs=$build/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")" && grep -v '^#' tests/test_costs.txt >"$costs"
fi
# shellcheck disable=SC2086  # CTEST_EXTRA is a list of words
(cd "$build" && ctest -j "$((jobs + 1))" --output-on-failure --repeat until-pass:2 "${select[@]}" ${CTEST_EXTRA:-}) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.* ([0-9]+) tests failed out of.*/\1/' <<<"$summary")
retried=$(awk -f .ci/passed_on_retry.awk "$log")
# ctest counts a skipped test (GTEST_SKIP: not root, no namespaces, a helper
# run of another test) as passed; it lists each under "did not run".
skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
if [ -z "$summary" ]; then fail "ctest ran no test or ended early (output above)"; fi
if [ -n "$retried" ]; then
  echo "passed on retry:"
  sed 's/^/  /' <<<"$retried"
fi
races=0
if [ -n "${tsan_reports:-}" ]; then
  shopt -s nullglob
  reports=("$tsan_reports"/report.*)
  if [ ${#reports[@]} != 0 ]; then
    cat "${reports[@]}"
    races=$(cat "${reports[@]}" | grep -c 'WARNING: ThreadSanitizer')
    echo "ThreadSanitizer: $races reports from ${#reports[@]} processes (above; files in $tsan_reports)"
    [ "$races" != 0 ] || races=${#reports[@]}
  fi
fi
echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
[ "$status" = 0 ] && [ "$failed" = 0 ] && [ "$races" = 0 ]
