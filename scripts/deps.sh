#!/usr/bin/env bash
# Installs what the build, the app and the tests need on Debian 12.
# Idempotent: it installs only the apt packages that are missing, then runs
# the per-subsystem set-up hooks (deps/*.sh), which must be idempotent too.
#   scripts/deps.sh          everything (build, run and test)
#   scripts/deps.sh app      only what building and running the app needs
#                            (deps/build.apt and deps/app.apt; no hooks, no npm)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-all}" in
  all) lists=("$top"/deps/*.apt) ;;
  app) lists=("$top/deps/build.apt" "$top/deps/app.apt") ;;
  *) echo "usage: scripts/deps.sh [app]" >&2; exit 2 ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done < "$list"
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "Installing packages needs root or sudo: ${missing[*]}" >&2; exit 1; fi
}

# Another package manager (an unattended upgrade, a software centre, apt in
# another terminal) may hold apt's locks for a while. Rather than fail at
# once, apt-get waits for them up to this many seconds, and says so once.
lock_wait=600
said_waiting=
say_waiting() {
  [[ -n "$said_waiting" ]] && return
  said_waiting=yes
  echo "Another package manager is at work; waiting up to $lock_wait s for it to finish (${1%...})." >&2
}

# apt-get as root, quietly but for its errors. apt waits for dpkg's lock by
# itself (DPkg::Lock::Timeout) and says so on its output, where this picks
# the words up; an update that finds the package lists locked is tried again.
shopt -s lastpipe
apt_get() {
  local deadline=$((SECONDS + lock_wait)) errors line status left
  errors=$(mktemp)
  while :; do
    status=0
    left=$((deadline > SECONDS ? deadline - SECONDS : 0))
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$left" "$@" 2>"$errors" |
      while IFS= read -r line; do
        if [[ "$line" == "Waiting for cache lock: "* ]]; then say_waiting "${line#Waiting for cache lock: }"; fi
      done || status=$?
    line=$(grep -m1 '^E: Could not get lock /var/lib/apt/lists/lock' "$errors" || true)
    if [[ -n "$line" ]] && ((SECONDS < deadline)); then
      say_waiting "${line#E: }"
      sleep 2
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
  done
}

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi

[[ "${1:-all}" == app ]] && exit 0

# The hooks install test tools from npm lock files. npm normally comes with
# the machine's Node.js; Debian's nodejs needs its npm package.
if ! command -v npm >/dev/null; then
  apt_get update
  apt_get install -y --no-install-recommends npm
fi

for hook in "$top"/deps/*.sh; do
  [[ -e "$hook" ]] || continue
  bash "$hook"
done
