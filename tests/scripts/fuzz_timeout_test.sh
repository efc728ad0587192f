#!/usr/bin/env bash
# scripts/fuzz.sh reports a target that hangs on one input as failed within
# its per-input time-out, instead of waiting for libFuzzer's default of
# 1200 s. The target is built here with clang 14, as the fuzz build does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clang-14 -g -fsanitize=fuzzer "$here/hang_fuzzer.c" -o "$work/hang_fuzzer"
mkdir "$work/seeds"
printf 'hang' >"$work/seeds/hang"

status=0
output=$(FUZZ_SECONDS=5 bash "$top/scripts/fuzz.sh" "$work/hang_fuzzer" "$work/seeds" 2>&1) || status=$?
if ((status == 0)); then
  echo "a hanging target passed:"; echo "$output"; exit 1
fi
if ! grep -q 'libFuzzer: timeout' <<<"$output"; then
  echo "the failure is not the time-out:"; echo "$output"; exit 1
fi
echo "hang reported as a time-out"
