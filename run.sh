#!/usr/bin/env bash
# Installs what is missing, builds a Release quorvad and runs it in the foreground.
# Arguments are passed on to quorvad (for example: ./run.sh -c ./my.conf).
# QUORV_RUN_PREPARED=1 skips the packages, the build and the admin group (all in
# place already) and QUORV_RUN_PROGRAM names the program to run instead of the
# built quorvad: the tests run the start-up that way. The screen agent started
# by another user than root (an admin at the desktop) skips them too: only root
# installs packages and adds groups, and the build folder is root's.
set -euo pipefail
# A configuration path is the caller's: a relative one is made absolute before
# the change of folder below. quorvad reads its options as getopt_long does
# ("hvac:"): in a cluster such as -ac FILE the c takes the rest of the word, or
# else the next word whatever it is; a long option may be shortened while it
# stays unambiguous; "--" ends the options. Files after "--" are not options.
caller=$PWD
absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$caller" "$1" ;;
  esac
}
args=()
named=0   # a configuration file was named
other=0   # the agent, the help or the version: quorvad logs on nowhere
agent=0   # the screen agent
pending=  # the option (-c or --config) whose file is the next word
options=1
for arg in "$@"; do
  if [ -n "$pending" ]; then
    args+=("$(absolute "$arg")")
    pending=
    named=1
    continue
  fi
  if [ "$options" = 1 ]; then
    case "$arg" in
      --) options=0 ;;
      --a | --ag | --age | --agen | --agent) other=1 agent=1 ;;
      --h | --he | --hel | --help | --v | --ve | --ver | --vers | --versi | --versio | --version) other=1 ;;
      --c=* | --co=* | --con=* | --conf=* | --confi=* | --config=*)
        file=${arg#*=}
        if [ -n "$file" ]; then
          arg="--config=$(absolute "$file")"
          named=1
        fi
        ;;
      --c | --co | --con | --conf | --confi | --config) pending=$arg ;;
      --*) ;;
      -?*)
        cluster=${arg#-}
        while [ -n "$cluster" ]; do
          letter=${cluster:0:1}
          cluster=${cluster:1}
          case "$letter" in
            a) other=1 agent=1 ;;
            h | v) other=1 ;;
            c)
              if [ -n "$cluster" ]; then
                arg="${arg%"$cluster"}$(absolute "$cluster")"
                named=1
              else
                pending=$arg
              fi
              break
              ;;
          esac
        done
        ;;
    esac
  fi
  args+=("$arg")
done
cd "$(dirname "$0")"
prepared=${QUORV_RUN_PREPARED:-0}
if [ "$prepared" != 1 ] && [ "$agent" = 1 ] && [ "$EUID" != 0 ]; then
  if [ ! -x build-release/src/service/quorvad ]; then
    echo "run.sh: build-release/src/service/quorvad is not built, and only root installs the packages and" \
      "builds it: run \`$0 -v\` once as root, then start the agent again." >&2
    exit 1
  fi
  prepared=1
fi
if [ "$prepared" != 1 ]; then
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
if [ "$named" = 0 ] && [ "$other" = 0 ]; then
  echo "run.sh: no configuration named (-c FILE): quorvad will log on to the maker's built-in hosts unless" \
    "/usr/local/etc/velkremote_config.conf or the QUORV_* variables name others; README.md's section" \
    "\"The maker's hosts\" says how." >&2
fi
exec "${QUORV_RUN_PROGRAM:-./build-release/src/service/quorvad}" ${args[@]+"${args[@]}"}
