#!/usr/bin/env bash
# Installs what is missing, builds a Release quorvad and runs it in the foreground.
# Arguments are passed on to quorvad (for example: ./run.sh --config ./my.conf).
set -euo pipefail
cd "$(dirname "$0")"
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
exec ./build-release/src/service/quorvad "$@"
