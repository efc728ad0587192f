// Dates, times and durations in the interface's language.
import { locale, t } from './i18n.js';

const formatters = new Map();

function formatter(options) {
  const key = locale() + JSON.stringify(options);
  if (!formatters.has(key)) formatters.set(key, new Intl.DateTimeFormat(locale(), options));
  return formatters.get(key);
}

// An RFC 3339 time or a Date, as a Date; null when it does not parse.
export function parseInstant(value) {
  if (value instanceof Date) return isNaN(value.getTime()) ? null : value;
  if (typeof value !== 'string' || value === '') return null;
  const date = new Date(value);
  return isNaN(date.getTime()) ? null : date;
}

// "YYYY-MM-DD" (alone or at the start of a longer text) as a local date.
export function parseDay(value) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(typeof value === 'string' ? value : '');
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return isNaN(date.getTime()) ? null : date;
}

function two(n) {
  return String(n).padStart(2, '0');
}

// The local calendar day of a date, as "YYYY-MM-DD".
export function dayKey(date) {
  return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate());
}

export function startOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

export function addDays(date, days) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

// The Monday of the date's week.
export function weekStart(date) {
  const day = startOfDay(date);
  return addDays(day, -((day.getDay() + 6) % 7));
}

export function time(date) {
  return formatter({ hour: 'numeric', minute: '2-digit' }).format(date);
}

export function timeRange(start, end) {
  return end ? time(start) + ' – ' + time(end) : time(start);
}

export function longDay(date) {
  return formatter({ weekday: 'long', month: 'long', day: 'numeric' }).format(date);
}

export function shortDay(date) {
  return formatter({ weekday: 'short', month: 'short', day: 'numeric' }).format(date);
}

export function weekday(date) {
  return formatter({ weekday: 'short' }).format(date);
}

export function dayMonth(date) {
  return formatter({ month: 'short', day: 'numeric' }).format(date);
}

export function fullDate(date) {
  return formatter({ year: 'numeric', month: 'short', day: 'numeric' }).format(date);
}

export function dateTime(date) {
  return formatter({ year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(date);
}

// A due text of a to-do or an assignment: a date when it holds one, else
// the text as it is.
export function dueText(value) {
  const day = parseDay(value);
  return day ? fullDate(day) : (typeof value === 'string' ? value : '');
}

// A duration in milliseconds, in words: "less than a minute", "25 min",
// "1 h 05 min", "2 d 3 h".
export function duration(ms) {
  if (ms < 60000) return t('time.lessThanMinute');
  // Whole minutes still to go, as a countdown counts them.
  const minutes = Math.ceil(ms / 60000);
  if (minutes < 60) return t('time.minutes', { m: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t('time.hoursMinutes', { h: hours, m: two(minutes % 60) });
  return t('time.daysHours', { d: Math.floor(hours / 24), h: hours % 24 });
}

// A local date and time as the settings' display time wants it: RFC 3339
// with the local offset at that moment.
export function rfc3339Local(date) {
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return dayKey(date) + 'T' + two(date.getHours()) + ':' + two(date.getMinutes()) + ':00' +
    sign + two(Math.floor(abs / 60)) + ':' + two(abs % 60);
}

// The value of a datetime-local input for a date.
export function localInputValue(date) {
  return dayKey(date) + 'T' + two(date.getHours()) + ':' + two(date.getMinutes());
}
