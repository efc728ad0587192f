// How long a test may wait for an event before it gives up (the JavaScript
// side of tests/support/time_scale.h, read from the same variable).
//
// A test waits for the event it expects and never for a fixed time; the
// bound on each wait only ends a test that would otherwise hang. Bounds are
// written for an idle machine and stretched by MARROWBY_TEST_TIME_SCALE (a
// positive number, default DEFAULT_TIME_SCALE).
export const DEFAULT_TIME_SCALE = 4;

// The factor from MARROWBY_TEST_TIME_SCALE, or the default when it is unset,
// not a finite number, or not positive.
export function timeScale() {
  const text = process.env.MARROWBY_TEST_TIME_SCALE ?? '';
  const value = text.trim() === '' ? NaN : Number(text);
  return value > 0 && Number.isFinite(value) ? value : DEFAULT_TIME_SCALE;
}

// `milliseconds` (an idle machine's generous wait) stretched by timeScale().
export function scaled(milliseconds) {
  return Math.ceil(milliseconds * timeScale());
}
