#!/usr/bin/env bash
# Runs every test: the main build's unit, integration and e2e tests, the unit
# tests again under ASan and UBSan, the assistant's threaded tests under TSan,
# and each fuzz target briefly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

scripts/deps.sh
scripts/check_layers.py
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

BUILD_TYPE=Debug scripts/build.sh build-asan -DMARROWBY_SANITIZE=ON -DMARROWBY_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -L unit)

# The assistant's worker client and service run threads of their own: their
# tests again under ThreadSanitizer, in a tree that builds only them (the
# worker they start is the main build's).
cmake -S "$top" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARROWBY_TSAN=ON \
  -DMARROWBY_BENCH=OFF >/dev/null
cmake --build build-tsan --target assistant_client_test assistant_service_test
(cd build-tsan && MARROWBY_WORKER="$top/build/Marrowby.app/Contents/MacOS/Marrowby" TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" -R '^(WorkerClientTest|AssistantTest)\.')

scripts/fuzz.sh
