#!/usr/bin/env bash
# Installs llama.cpp (node-llama-cpp with its prebuilt Linux x64 binary, from
# the committed lock file, without optional GPU builds and without install
# scripts): the model engine's tests and benchmark run it as a black box.
# Idempotent: nothing happens when the installed tree matches the lock file.
set -euo pipefail
dir=$(cd "$(dirname "$0")/.." && pwd)/tests/model/llama_ref
stamp=$dir/node_modules/.installed-lock.json
if [[ -f "$stamp" ]] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "deps/model.sh: npm is missing; the llama.cpp agreement tests cannot run" >&2
  exit 1
fi
cd "$dir"
NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
