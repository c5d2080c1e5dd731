#!/usr/bin/env bash
# Installs what is missing, builds a Release quorvad and runs it in the foreground.
# Arguments are passed on to quorvad (for example: ./run.sh -c ./my.conf).
# QUORV_RUN_PREPARED=1 skips the packages, the build and the admin group (all in
# place already) and QUORV_RUN_PROGRAM names the program to run instead of the
# built quorvad: the tests run the start-up that way.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${QUORV_RUN_PREPARED:-0}" != 1 ]; then
  bash deps/install.sh deps/build-packages.txt
  # New build folders use Ninja; one made earlier keeps the generator it has.
  export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
  # QUORV_CMAKE_EXTRA adds cmake arguments (CI: warnings as errors, as in its
  # other builds, whose compiled sources this build then takes from the cache).
  # shellcheck disable=SC2086  # a list of words
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORV_TESTS=OFF -DQUORV_BENCH=OFF ${QUORV_CMAKE_EXTRA:-} >/dev/null
  cmake --build build-release -j "$(nproc)" --target quorvad
  # The host's admins besides root are the members of this group (see the README's
  # "Local control"); a configuration may name another with [base] admin_group.
  getent group quorvad >/dev/null || groupadd --system quorvad
fi
# Started as the service with no configuration named, quorvad logs on to the
# maker's hosts unless the default configuration or the variables name others:
# say so first (the agent, the help and the version log on nowhere).
notice=1
for arg in "$@"; do
  case "$arg" in
    -c* | --config | --config=* | -a* | --agent | -h* | --help | -v* | --version) notice=0 ;;
  esac
done
if [ "$notice" = 1 ]; then
  echo "run.sh: no configuration named (-c FILE): quorvad will log on to the maker's built-in hosts unless" \
    "/usr/local/etc/velkremote_config.conf or the QUORV_* variables name others; README.md's section" \
    "\"The maker's hosts\" says how." >&2
fi
exec "${QUORV_RUN_PROGRAM:-./build-release/src/service/quorvad}" "$@"
