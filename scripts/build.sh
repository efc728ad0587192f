#!/usr/bin/env bash
# Configures and builds one build tree, with its tests and benchmarks.
#   scripts/build.sh [dir] [cmake args...]
# The run's configuration of the same tree turns them off (scripts/run.sh),
# so they are turned on here again unless the arguments say otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
cmake -S "$top" -B "$top/$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DMARROWBY_TESTS=ON -DMARROWBY_BENCH=ON "$@" >/dev/null
cmake --build "$top/$dir"
