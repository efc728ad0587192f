#!/usr/bin/env bash
# Core benchmarks with their anchors, measured in the same run:
# - a store write against Python's sorted compact json.dumps of the same
#   object plus dd writing and syncing the same number of bytes;
# - grapheme counting at the to-do limit against its 300 ms budget;
# - run() against the same commands timed by hyperfine.
set -euo pipefail
build=${1:?build directory}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/bench/base/core_bench" "$scratch/state" > "$scratch/ours.txt"

anchor_write() {  # bytes -> best milliseconds of json.dumps + dd conv=fsync
  python3 - "$1" "$scratch" <<'PY'
import json, subprocess, sys, time
size, scratch = int(sys.argv[1]), sys.argv[2]
todos, total, i = [], 0, 0
while total < size:
    item = {"id": i, "title": "Read chapter %d / notes" % i, "done": i % 2 == 0}
    total += len(json.dumps(item, separators=(",", ":"))) + 1
    todos.append(item); i += 1
obj = {"todos": todos}
best = 1e300
for _ in range(5):
    t = time.perf_counter()
    data = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    dumps = time.perf_counter() - t
    t = time.perf_counter()
    subprocess.run(["dd", "of=%s/anchor" % scratch, "bs=%d" % len(data), "count=1", "conv=fsync", "status=none"],
                   input=data, check=True)
    best = min(best, (dumps + time.perf_counter() - t) * 1000)
print("%.3f" % best)
PY
}

while read -r name size ms; do
  case "$name" in
    store_write)
      anchor=$(anchor_write "$size")
      awk -v n="$size" -v a="$ms" -v b="$anchor" 'BEGIN { printf "store write %8d bytes: %8.2f ms, anchor %8.2f ms, ratio %.2f (target <= 2)\n", n, a, b, a / b }' ;;
    graphemes)
      awk -v a="$ms" -v c="$size" 'BEGIN { printf "grapheme count 5000 x 2000 chars (%d clusters): %.1f ms, budget 300 ms, ratio %.2f\n", c, a, a / 300 }' ;;
    run_spawn)
      anchor=$(hyperfine -N --warmup 3 --runs 50 --export-json "$scratch/h1.json" /bin/true >/dev/null 2>&1 &&
               python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["min"]*1000)' "$scratch/h1.json")
      awk -v a="$ms" -v b="$anchor" 'BEGIN { printf "run() spawn: %.3f ms, hyperfine %.3f ms, ratio %.2f\n", a, b, a / b }' ;;
    run_pipes)
      anchor=$(hyperfine --warmup 1 --runs 5 --output=pipe --export-json "$scratch/h2.json" \
               'head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait' >/dev/null 2>&1 &&
               python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["min"]*1000)' "$scratch/h2.json")
      awk -v a="$ms" -v b="$anchor" 'BEGIN { printf "run() 10 MB on both pipes: %.1f ms, hyperfine %.1f ms, ratio %.2f\n", a, b, a / b }' ;;
  esac
done < "$scratch/ours.txt"
