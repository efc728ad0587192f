#!/usr/bin/env bash
# Installs what the app needs, builds only the app bundle (the executable of
# every process mode and the interface it ships) and starts it. The tests,
# benchmarks and their tools stay out of the build/ tree's configuration
# until `make test` turns them on again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh app
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DMARROWBY_TESTS=OFF -DMARROWBY_BENCH=OFF >/dev/null
cmake --build build --target Marrowby
exec build/Marrowby.app/Contents/MacOS/Marrowby "$@"
