#!/usr/bin/env bash
# Installs jsdom for the school page parser's fixture tests from the committed
# lock file (only when the lock file changed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/npm_ci.sh" "$top/tests/school/parser"
