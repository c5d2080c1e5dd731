#!/usr/bin/env bash
# The Release stage, from where a newcomer's checkout may lie: a clone of this
# checkout's commit under /tmp, inside a folder of mode 0700 (/tmp is one of the
# folders the service tests cover with a tmpfs of their own, and another user,
# uid 65534, cannot read a checkout in a 0700 folder). Builds the configuration
# ./run.sh ships, with the tests, and runs the whole suite there: the suite must
# not depend on where the checkout lies. The benchmarks are built there too,
# on the same libraries, and each runs once in its short run (seconds each).
# Note that it tests the last commit, not changes that are not committed yet.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d /tmp/quorv-clone.XXXXXX)  # mode 0700
trap 'rm -rf "$dir"' EXIT
git clone -q "$PWD" "$dir/q"
cd "$dir/q"
QUORV_BENCH=ON BUILD_TYPE=Release bash ./test.sh
echo "clone_check: the Release suite passed in a clone in $dir"
bash .ci/bench_short.sh build-release-tests
