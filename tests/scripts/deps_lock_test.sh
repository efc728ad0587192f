#!/usr/bin/env bash
# The package step's one bound on apt's locks, run for real inside a private
# mount namespace whose apt and dpkg state are fresh tmpfs mounts with no
# package sources, so neither the machine's packages nor the network are
# touched. The other package manager is a process that holds apt's locks as
# apt itself does, with fcntl write locks.
#   tests/scripts/deps_lock_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

exec unshare -m --propagation private bash -s "$top" <<'INNER'
set -euo pipefail
top=$1
for d in /var/lib/dpkg /var/lib/apt/lists /var/cache/apt /etc/apt/sources.list.d; do
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/apt/lists/partial /var/cache/apt/archives/partial
: >/var/lib/dpkg/status
work=$(mktemp -d)
holders=()
trap 'kill "${holders[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy of the script whose bound is cut to a few seconds, asked for one
# package that is missing.
bound=10
mkdir -p "$work/scripts" "$work/deps"
sed "s/^lock_wait=600\$/lock_wait=$bound/" "$top/scripts/deps.sh" >"$work/scripts/deps.sh"
grep -q "^lock_wait=$bound\$" "$work/scripts/deps.sh" || fail "scripts/deps.sh no longer sets lock_wait=600"
echo sl >"$work/deps/build.apt"
: >"$work/deps/app.apt"

# Holds one lock, for $2 seconds or, where $2 is "said", until the step has
# said that it waits for this lock (a fixed time would race a slow start of
# the step on a busy machine); returns once it is held.
hold() {
  exec {fd}< <(python3 -c '
import fcntl, sys, time
lock, until, err = sys.argv[1:]
f = open(lock, "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
if until != "said":
    time.sleep(float(until))
    sys.exit()
while "Could not get lock " + lock not in open(err).read():
    time.sleep(0.05)' "$1" "$2" "$work/err")
  holders+=($!)
  read -r -u "$fd" _
}

lists=/var/lib/apt/lists/lock
frontend=/var/lib/dpkg/lock-frontend
gave_up="Another package manager held apt's lock for $bound seconds; try again when it has finished."

# Each row: which locks are held and for how long (seconds, or until the
# step says it waits for them), or a lock file made a folder that apt cannot
# open ("folder"), then what the step must do: the locks it says it waits
# for, in order, before it gives up, or "apt" where it must pass apt's own
# failure on at once. The frontend lock outlasts the bound, where the step
# must give up; the lists lock going first makes the update wait before the
# install does, each from one shared deadline.
rows=(
  "$frontend:60|$frontend"
  "$lists:said $frontend:60|$lists $frontend"
  "$frontend:folder|apt"
)
for row in "${rows[@]}"; do
  held=${row%|*} expected=${row#*|}
  : >"$work/err"
  for lock in $held; do
    if [[ "${lock#*:}" == folder ]]; then
      rm -f "${lock%:*}" && mkdir "${lock%:*}"
    else
      hold "${lock%:*}" "${lock#*:}"
    fi
  done
  status=0
  started=$SECONDS
  bash "$work/scripts/deps.sh" app >"$work/out" 2>"$work/err" || status=$?
  took=$((SECONDS - started))
  kill "${holders[@]}" 2>/dev/null || true
  wait "${holders[@]}" 2>/dev/null || true
  holders=()
  for lock in $held; do [[ -d "${lock%:*}" ]] && rmdir "${lock%:*}"; done

  if [[ "$expected" == apt ]]; then
    # Nothing holds the lock: no wait, no sentence of ours, and apt's own
    # reason with its status.
    ((status == 100)) || fail "[$held] exit $status, not apt's 100: $(cat "$work/err")"
    ((took < bound)) || fail "[$held] took $took s, as if it waited for a held lock"
    grep -q "^E: Could not open lock file ${held%:*} " "$work/err" || fail "[$held] dropped apt's reason: $(cat "$work/err")"
    ! grep -q '^Another package manager' "$work/err" || fail "[$held] blamed another package manager: $(cat "$work/err")"
    continue
  fi
  ((status == 1)) || fail "[$held] exit $status, not 1: $(cat "$work/err")"
  [[ "$(tail -n1 "$work/err")" == "$gave_up" ]] || fail "[$held] did not end with its own sentence: $(cat "$work/err")"
  ! grep -q '^E: ' "$work/err" || fail "[$held] passed apt's own errors on: $(cat "$work/err")"
  said=$(sed -n 's/^Another package manager is at work; waiting up to \([0-9]*\) s for it to finish (Could not get lock \([^ .]*\).*/\2 \1/p' "$work/err")
  [[ "$(cut -d' ' -f1 <<<"$said" | xargs)" == "$expected" ]] \
    || fail "[$held] announced [$(cut -d' ' -f1 <<<"$said" | xargs)], not [$expected]: $(cat "$work/err")"
  # A later wait has only what is left of the one bound.
  while read -r lock left; do
    ((left <= bound)) || fail "[$held] offered $left s for $lock, beyond the bound of $bound s"
    [[ "$lock" == "${expected%% *}" ]] || ((left < bound)) || fail "[$held] waited a full $left s again for $lock"
  done <<<"$said"
done
echo "${#rows[@]} passed, 0 failed"
INNER
