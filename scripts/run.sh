#!/usr/bin/env bash
# Builds and starts the app bundle from the build tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
scripts/build.sh build
exec build/Marrowby.app/Contents/MacOS/Marrowby "$@"
