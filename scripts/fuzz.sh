#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each one briefly.
#   scripts/fuzz.sh                   every target of build-fuzz/
#   scripts/fuzz.sh BINARY [SEEDS]    one target already built, with a fresh corpus
#   FUZZ_SECONDS (default 20) per target; FUZZ_RSS_MB overrides the memory limit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-20}
# One input that runs longer than this is a hang and fails the target
# (libFuzzer would wait 1200 s by default).
unit_timeout=10
# The largest target stays far below 2048 MB under ASan; on a smaller
# machine half its memory, so that a run-away target fails instead of
# pushing the runner into the out-of-memory killer.
memory_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
rss_mb=${FUZZ_RSS_MB:-$((memory_mb / 2 < 2048 ? memory_mb / 2 : 2048))}

# run_target BINARY CORPUS LOG [SEEDS]: 0 when the target ran its time
# without a finding; a failing input is written beside the log. A target's
# dictionary (fuzz/**/TARGET.dict) is used when there is one.
run_target() {
  local binary=$1 corpus=$2 log=$3
  shift 3
  local target dictionary dict=()
  target=$(basename "$binary")
  dictionary=$(find "$top/fuzz" -name "$target.dict" -print -quit)
  [[ -n "$dictionary" ]] && dict=("-dict=$dictionary")
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb="$rss_mb" \
      -artifact_prefix="$(dirname "$log")/" -print_final_stats=0 "${dict[@]}" "$corpus" "$@" >"$log" 2>&1; then
    echo "fuzz: $target FAILED"; tail -n 40 "$log"; return 1
  fi
}

if (($#)); then
  binary=$1
  shift
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  run_target "$binary" "$work/corpus" "$work/log" "$@"
  exit
fi

CC=clang-14 CXX=clang++-14 cmake -S "$top" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWBY_FUZZ=ON -DMARROWBY_TESTS=OFF -DMARROWBY_BENCH=OFF >/dev/null
mapfile -t targets < build-fuzz/fuzzers.txt
((${#targets[@]})) || { echo "fuzz: no targets"; exit 0; }
cmake --build build-fuzz --target "${targets[@]}"
# Each target runs on one core; as many run at once as there are cores, so
# the whole pass takes about targets / cores times FUZZ_SECONDS.
slots=$(nproc)
running=0
failed=0
for target in "${targets[@]}"; do
  [[ -n "$target" ]] || continue
  if ((running >= slots)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  seeds=()
  [[ -d "$top/fuzz/seeds/$target" ]] && seeds=("$top/fuzz/seeds/$target")
  run_target "$top/build-fuzz/fuzzers/$target" "$top/build-fuzz/corpus/$target" \
    "$top/build-fuzz/fuzzers/$target.log" "${seeds[@]}" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
