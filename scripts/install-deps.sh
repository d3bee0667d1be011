#!/usr/bin/env bash
# install-deps.sh [LIST...]: installs the Debian 12 packages the project needs
# (the lists, packages.txt by default), only those missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/packages.txt"
mapfile -t wanted < <(cat "$@" | grep -v '^\s*#' | awk 'NF {print $1}')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# A fresh machine's own apt runs (unattended upgrades, the daily list update)
# hold apt's locks for a while: wait for them rather than fail. apt waits for
# dpkg's lock itself (DPkg::Lock::Timeout), not for those of the package
# lists and the download folder: while one of those is held, try again.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt_waiting() {
  local waited=0 status
  while :; do
    status=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 | tee "$log" ||
      status=${PIPESTATUS[0]}
    [ "$status" -ne 0 ] || return 0
    grep -q "Could not get lock" "$log" || return "$status"
    [ $waited -lt 600 ] || return "$status"
    echo "install-deps: apt is busy; waiting for its lock"
    sleep 2
    waited=$((waited + 2))
  done
}
apt_waiting update -q
apt_waiting install -y -q --no-install-recommends "${missing[@]}"
