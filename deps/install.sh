#!/usr/bin/env bash
# Installs the Debian packages listed in the given files that are missing.
# apt-get update runs only when something has to be installed. Ends with
# status 0 when every listed package is installed, else says what failed.
# QUORV_POLICY_RC names the service start policy file (tests point it
# elsewhere; default /usr/sbin/policy-rc.d).
set -euo pipefail
policy=${QUORV_POLICY_RC:-/usr/sbin/policy-rc.d}

missing=()
for list in "$@"; do
  while read -r pkg; do
    pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
    if [ -z "$pkg" ]; then continue; fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$list"
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -qq -o DPkg::Lock::Timeout=600; then
  echo "deps/install.sh: apt-get update failed" >&2
  exit 1
fi
# Services some packages bring (danted, tinyproxy, miniupnpd) must not start here:
# tests start their own instances on loopback. A policy file that was already
# there (the usual case in container images) is the machine's and stays.
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
status=0
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  echo "deps/install.sh: apt-get install failed (status $status) for: ${missing[*]}" >&2
  exit "$status"
fi
