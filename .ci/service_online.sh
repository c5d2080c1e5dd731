#!/usr/bin/env bash
# Runs README's "On line against the stand-ins" block as it stands, the way a
# newcomer would, in network, mount and PID namespaces of its own (empty
# /tmp, /var/log and /usr/local folders; everything it starts ends with it),
# until the tray's status query answers that the host is on line; then stops
# quorvad with SIGTERM and expects status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
# The system's programs first, as test.sh does (Debian's python3 rather than a
# version-manager shim that wants to read the folder it was started in).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
block=$(awk '/^### On line against the stand-ins/{f=1} f&&/^```sh/{b=1;next} b&&/^```/{exit} b' README.md)
[ -n "$block" ] || { echo "service_online: README has no stand-in block" >&2; exit 1; }
export QUORV_README_BLOCK=$block
exec unshare --net --mount --pid --fork --mount-proc bash -c '
  set -euo pipefail
  mount --make-rprivate /
  ip link set lo up
  # A checkout under one of the folders covered below (a clone in /tmp) is
  # bound back at its own path, reached through a descriptor opened first.
  checkout=$PWD
  exec 3<"$checkout"
  for folder in /tmp /var/log /usr/local/etc /usr/local/var; do
    mkdir -p "$folder" && mount -t tmpfs -o mode=1777 service-online "$folder"
  done
  if [ ! -d "$checkout/.ci" ]; then
    mkdir -p "$checkout" && mount --bind --no-canonicalize /proc/self/fd/3 "$checkout"
  fi
  exec 3<&-
  cd "$checkout"
  socket=/tmp/velk_dorvanel_service_daemon
  timeout 1800 bash -c "$QUORV_README_BLOCK" > /tmp/service_online.out 2>&1 &
  runner=$!
  for _ in $(seq 1 1800); do
    if python3 tests/peers/tray_ipc_peer.py status $socket 2>/dev/null | grep -q "^STATUS 1 "; then
      pid=$(pgrep -x quorvad)
      kill -TERM "$pid"
      status=0; wait "$runner" || status=$?
      if [ "$status" = 0 ] && grep -q "signal = SIGTERM" /tmp/service_online.out; then
        echo "service_online: on line, stopped with status 0"; exit 0
      fi
      echo "service_online: quorvad ended with status $status" >&2; cat /tmp/service_online.out >&2; exit 1
    fi
    kill -0 "$runner" 2>/dev/null || break
    sleep 1
  done
  echo "service_online: never on line" >&2
  cat /tmp/service_online.out >&2
  tail -n 50 /var/log/dorvanel/quorvad.log >&2 || true
  exit 1
'
