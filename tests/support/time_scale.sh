# How long a shell test may wait for an event before it gives up (the shell
# side of tests/support/time_scale.h, read from the same variable); sourced.
#
# A test waits for the event it expects and never for a fixed time; the bound
# on each wait only ends a test that would otherwise hang. Bounds are written
# for an idle machine in seconds and stretched by MARROWBY_TEST_TIME_SCALE (a
# positive number, default 4).

# mb_scaled SECONDS: SECONDS stretched by the time scale, in whole seconds
# (rounded up).
mb_scaled() {
  awk -v s="$1" -v f="${MARROWBY_TEST_TIME_SCALE:-}" 'BEGIN {
    if (f !~ /^[0-9]*\.?[0-9]+$/ || f + 0 <= 0) f = 4
    n = s * f; r = int(n); if (r < n) r++; print r }'
}

# mb_wait_until SECONDS COMMAND [ARG...]: runs COMMAND every tenth of a second
# until it succeeds (status 0) or SECONDS, stretched by the time scale, have
# passed (status 1).
mb_wait_until() {
  local end=$((SECONDS + $(mb_scaled "$1")))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
