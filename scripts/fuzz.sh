#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each one briefly.
#   FUZZ_SECONDS (default 20) per target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-20}
CC=clang-14 CXX=clang++-14 BUILD_TYPE=Debug scripts/build.sh build-fuzz -DMARROWBY_FUZZ=ON -DMARROWBY_TESTS=OFF -DMARROWBY_BENCH=OFF
failed=0
while read -r target; do
  [[ -n "$target" ]] || continue
  corpus="$top/build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$top/fuzz/seeds/$target" ]] && seeds=("$top/fuzz/seeds/$target")
  echo "fuzz: $target for ${seconds}s"
  if ! "$top/build-fuzz/$target" -max_total_time="$seconds" -print_final_stats=0 \
      -rss_limit_mb=2048 "$corpus" "${seeds[@]}" >"$top/build-fuzz/$target.log" 2>&1; then
    echo "fuzz: $target FAILED"; tail -n 40 "$top/build-fuzz/$target.log"; failed=1
  fi
done < build-fuzz/fuzzers.txt
exit $failed
