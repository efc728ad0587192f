#!/usr/bin/env bash
# Installs jsdom for the school page parser's fixture tests from the committed
# lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/npm_locked.sh" "$top/tests/school/parser"
