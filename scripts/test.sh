#!/usr/bin/env bash
# Runs every test: the main build's unit, integration and e2e tests, the unit
# tests again under ASan and UBSan, and each fuzz target briefly.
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

scripts/fuzz.sh
