// The page's copy of the app's state: the store's whole object with
// "version", "vpn", "update", "assistant" and "notice" laid over it, kept
// current by the page events. Views subscribe and re-render what changed.
const subscribers = new Set();
let state = {};

export function current() {
  return state;
}

// fn(state, changedKeys) after every change; returns an unsubscribe function.
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

function notify(keys) {
  for (const fn of Array.from(subscribers)) {
    try {
      fn(state, keys);
    } catch (error) {
      console.error(error);
    }
  }
}

// A whole new state ("app.state", the "state" event, a clearing result).
// Only the keys whose values changed are announced, so a view is not
// redrawn (and a half-typed entry in it not lost) for nothing.
export function replace(next) {
  if (!isObject(next)) return;
  const keys = new Set();
  for (const key of new Set([...Object.keys(state), ...Object.keys(next)])) {
    if (!(key in next) || !(key in state) || JSON.stringify(state[key]) !== JSON.stringify(next[key])) keys.add(key);
  }
  state = { ...next };
  if (keys.size) notify(keys);
}

// Announces every key again (after a change of language).
export function refreshAll() {
  notify(new Set([...Object.keys(state), 'language']));
}

// One key changed (the "vpn", "update", "todos", "snapshot" … events).
export function set(key, value) {
  state = { ...state, [key]: value };
  notify(new Set([key]));
}

// Several keys changed at once (the "settings" event).
export function merge(values) {
  if (!isObject(values)) return;
  state = { ...state, ...values };
  notify(new Set(Object.keys(values)));
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The moment Today and the schedule are shown for: the chosen display time
// while it is switched on and valid, else now.
export function displayNow() {
  const tuned = tunedTime();
  return tuned || new Date();
}

export function tunedTime() {
  if (state.tuningEnabled !== true || typeof state.tunedTime !== 'string' || state.tunedTime === '') return null;
  const parsed = new Date(state.tunedTime);
  return isNaN(parsed.getTime()) ? null : parsed;
}
