#!/usr/bin/env bash
# Runs every benchmark with its anchor and prints the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
BUILD_TYPE=Release scripts/build.sh build-bench
for b in bench/*/run.sh; do
  [[ -e "$b" ]] || continue
  echo "== ${b%/run.sh}"
  bash "$b" "$top/build-bench"
done
