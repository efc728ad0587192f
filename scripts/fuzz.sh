#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each one briefly.
#   FUZZ_SECONDS (default 20) per target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-20}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWBY_FUZZ=ON -DMARROWBY_TESTS=OFF -DMARROWBY_BENCH=OFF >/dev/null
mapfile -t targets < build-fuzz/fuzzers.txt
((${#targets[@]})) || { echo "fuzz: no targets"; exit 0; }
cmake --build build-fuzz --target "${targets[@]}"
failed=0
while read -r target; do
  [[ -n "$target" ]] || continue
  corpus="$top/build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$top/fuzz/seeds/$target" ]] && seeds=("$top/fuzz/seeds/$target")
  dict=()
  dictionary=$(find "$top/fuzz" -name "$target.dict" -print -quit)
  [[ -n "$dictionary" ]] && dict=("-dict=$dictionary")
  echo "fuzz: $target for ${seconds}s"
  if ! "$top/build-fuzz/fuzzers/$target" -max_total_time="$seconds" -print_final_stats=0 \
      -rss_limit_mb=2048 "${dict[@]}" "$corpus" "${seeds[@]}" >"$top/build-fuzz/fuzzers/$target.log" 2>&1; then
    echo "fuzz: $target FAILED"; tail -n 40 "$top/build-fuzz/fuzzers/$target.log"; failed=1
  fi
done < build-fuzz/fuzzers.txt
exit $failed
