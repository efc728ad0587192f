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
# once, the package step waits for them, up to this many seconds in all: the
# deadline is taken once, before the first apt call, and each call gets what
# is left of it.
lock_wait=600
deadline=
waiting_for=

seconds_left() { echo $((deadline > SECONDS ? deadline - SECONDS : 0)); }

# Says that the step waits, once for each lock it finds held. $1 is apt's own
# words about the lock ("Could not get lock /var/lib/dpkg/lock-frontend. It is
# held by process 1234 (apt-get)...").
say_waiting() {
  local lock=${1#*Could not get lock }
  lock=${lock%%[[:space:]]*}
  lock=${lock%.}
  [[ "$lock" == "$waiting_for" ]] && return
  waiting_for=$lock
  echo "Another package manager is at work; waiting up to $(seconds_left) s for it to finish (${1%...})." >&2
}

# The bound passed with a lock still held: one sentence of our own rather
# than apt's lines about it.
give_up_waiting() {
  local held="$lock_wait seconds"
  ((lock_wait % 60 == 0)) && held="$((lock_wait / 60)) minutes"
  echo "Another package manager held apt's lock for $held; try again when it has finished." >&2
  exit 1
}

# Whether a failed apt call failed on a lock that another process holds, by
# apt's own words for it: "Could not get lock <file>. It is held by process
# ..." as an error, or as the line of a wait that ran out ($1 is set when the
# call waited so). A lock file that apt cannot open at all (a folder, a file
# of an unmapped owner, a confined root) is a failure of its own: waiting
# would not change it.
lock_was_held() {
  ! grep -q '^E: Could not open lock file ' "$2" || return 1
  grep -qE '^E: Could not get lock [^ ]+\. It is held by process' "$2" && return 0
  [[ -n "$1" ]] && grep -qE '^E: Unable to (acquire the dpkg frontend lock|lock)' "$2"
}

# apt-get as root, quietly but for its errors. apt waits for dpkg's lock by
# itself (DPkg::Lock::Timeout) and says so on its output, where this picks
# the words up; a call that still finds a lock held (an update finds the
# package lists locked at once) is tried again while the bound lasts. Any
# other failure is passed on at once, with apt's lines and status.
shopt -s lastpipe
apt_get() {
  local errors line status waited
  [[ -n "$deadline" ]] || deadline=$((SECONDS + lock_wait))
  errors=$(mktemp)
  while :; do
    status=0 waited=
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout="$(seconds_left)" "$@" 2>"$errors" |
      while IFS= read -r line; do
        if [[ "$line" == "Waiting for cache lock: Could not get lock "* ]]; then
          waited=1
          say_waiting "${line#Waiting for cache lock: }"
        fi
      done || status=$?
    if ((status != 0)) && lock_was_held "$waited" "$errors"; then
      if ((SECONDS >= deadline)); then
        rm -f "$errors"
        give_up_waiting
      fi
      line=$(grep -m1 '^E: Could not get lock ' "$errors" || true)
      [[ -n "$line" ]] && say_waiting "${line#E: }"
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
