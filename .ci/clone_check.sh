#!/usr/bin/env bash
# The suite does not depend on where the checkout lies. A clone of this
# checkout's commit under /tmp, inside a folder of mode 0700: /tmp is one of
# the folders the service tests cover with a tmpfs of their own, and another
# user (uid 65534) cannot read a checkout in a 0700 folder. Builds the
# sanitizer configuration there (its sources come from the compiler cache the
# main build filled) and runs the tests that meet both: quorvad in its private
# folders, and Python stand-ins run as another user.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
dir=$(mktemp -d /tmp/quorv-clone.XXXXXX)  # mode 0700
trap 'rm -rf "$dir"' EXIT
git clone -q "$PWD" "$dir/q"
cd "$dir/q"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORV_SANITIZE=ON -DQUORV_BENCH=OFF ${QUORV_CMAKE_EXTRA:-} >/dev/null
cmake --build build-asan -j "$(nproc)" --target quorvad service_quorvad_service_test protocol_service_ipc_client_test \
  service_screen_agent_test >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest -j "$(nproc)" --output-on-failure --repeat until-pass:2 \
  -R '^(service\.QuorvadService\.|protocol\.ServiceIpcClientSquatterTest\.|service\.ScreenAgent\.OtherUsersAreRefused$)')
echo "clone_check: a clone in $dir passed ($(($(date +%s) - start)) s)"
