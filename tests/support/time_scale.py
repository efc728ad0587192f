"""How long a test may wait for an event before it gives up (the Python side
of tests/support/time_scale.h, read from the same variable).

A test waits for the event it expects and never for a fixed time; the bound
on each wait only ends a test that would otherwise hang. Bounds are written
for an idle machine in seconds and stretched by MARROWBY_TEST_TIME_SCALE
(a positive number, default DEFAULT_TIME_SCALE).
"""
import os
import time

DEFAULT_TIME_SCALE = 4.0


def time_scale():
    """The factor from MARROWBY_TEST_TIME_SCALE, or the default when it is
    unset, not a finite number, or not positive."""
    try:
        value = float(os.environ.get("MARROWBY_TEST_TIME_SCALE", ""))
    except ValueError:
        return DEFAULT_TIME_SCALE
    return value if 0 < value < float("inf") else DEFAULT_TIME_SCALE


def scaled(seconds):
    """`seconds` (an idle machine's generous wait) stretched by time_scale()."""
    return seconds * time_scale()


def wait_until(done, seconds, interval=0.05):
    """Polls `done` until it holds (True) or the scaled bound passes (False)."""
    deadline = time.monotonic() + scaled(seconds)
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True
