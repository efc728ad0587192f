// Reading the cached school snapshot. The snapshot is the parser's answer
// (or the earlier build's imported data), so every field is checked before
// it is shown; a record that does not fit is skipped, never repaired.
import { current, isObject } from './state.js';
import { dayKey, parseDay, parseInstant, weekStart } from './format.js';

function list(value) {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

function text(record, key) {
  const value = record[key];
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && isFinite(value)) return String(value);
  return '';
}

export function snapshot() {
  return isObject(current().snapshot) ? current().snapshot : {};
}

// The stored account, {baseURL, username}, or null while signed out.
export function account() {
  const school = current().school;
  if (!isObject(school) || typeof school.username !== 'string' || school.username === '') return null;
  return { baseURL: typeof school.baseURL === 'string' ? school.baseURL : '', username: school.username };
}

export function studentName() {
  return typeof snapshot().student === 'string' ? snapshot().student : '';
}

export function courses() {
  return list(snapshot().courses)
    .filter((c) => typeof c.id === 'string' && c.id !== '')
    .map((c) => ({
      id: c.id,
      name: text(c, 'name') || text(c, 'id'),
      teacher: text(c, 'teacher'),
      room: text(c, 'room'),
      term: text(c, 'term'),
      grade: text(c, 'grade'),
      percent: typeof c.percent === 'number' && isFinite(c.percent) ? c.percent : null,
      expression: text(c, 'expression'),
      hasDetails: typeof c.detailsPath === 'string' && c.detailsPath !== '',
    }));
}

// Schedule entries with a start that parses, in time order.
export function classes() {
  const items = [];
  for (const item of list(snapshot().schedule)) {
    const start = parseInstant(item.start);
    if (!start) continue;
    const end = parseInstant(item.end);
    items.push({
      id: text(item, 'id'),
      title: typeof item.title === 'string' ? item.title : (typeof item.name === 'string' ? item.name : ''),
      start,
      end: end && end > start ? end : null,
      room: text(item, 'room'),
      teacher: text(item, 'teacher'),
      courseId: text(item, 'courseId'),
    });
  }
  items.sort((a, b) => a.start - b.start);
  return items;
}

export function classesOn(date, all = classes()) {
  const key = dayKey(date);
  return all.filter((c) => dayKey(c.start) === key);
}

// The class under way at `now`, and the next one to start after it.
export function currentAndNext(now, all = classes()) {
  let running = null;
  let next = null;
  for (const c of all) {
    if (c.start <= now && c.end && now < c.end && !running) running = c;
    if (c.start > now) {
      next = c;
      break;
    }
  }
  return { running, next };
}

// The Mondays of the weeks that hold classes, earliest first.
export function weeks(all = classes()) {
  const seen = new Map();
  for (const c of all) {
    const monday = weekStart(c.start);
    seen.set(dayKey(monday), monday);
  }
  return Array.from(seen.values()).sort((a, b) => a - b);
}

// The sections of the snapshot whose portal page could not be read
// ("courses", "schedule", "matrix", "attendance"): their lists are empty for
// that reason, not because the portal has nothing to show.
export function unreadable() {
  const names = snapshot().unreadable;
  return new Set(Array.isArray(names) ? names.filter((n) => typeof n === 'string') : []);
}

export function attendance() {
  return list(snapshot().attendance).map((row) => ({
    id: text(row, 'id'),
    day: parseDay(text(row, 'date')),
    date: text(row, 'date'),
    course: text(row, 'course'),
    courseId: text(row, 'courseId'),
    code: text(row, 'code'),
    status: text(row, 'status') || text(row, 'code'),
  })).sort((a, b) => (b.day ? b.day.getTime() : 0) - (a.day ? a.day.getTime() : 0));
}

export function assignmentsOf(courseId) {
  return list(snapshot().assignments)
    .filter((a) => a.courseId === courseId)
    .map((a) => ({
      id: text(a, 'id'),
      title: text(a, 'title'),
      due: text(a, 'due'),
      score: typeof a.score === 'number' && isFinite(a.score) ? a.score : null,
      total: typeof a.total === 'number' && isFinite(a.total) ? a.total : null,
      percent: typeof a.percent === 'number' && isFinite(a.percent) ? a.percent : null,
      grade: text(a, 'grade'),
      late: a.late === true,
      missing: a.missing === true,
      exempt: a.exempt === true,
      incomplete: a.incomplete === true,
      collected: a.collected === true,
    }));
}

// The synchronisation time the snapshot itself carries (the import of the
// earlier build's data keeps it), or null.
export function storedSyncTime() {
  return parseInstant(snapshot().syncedAt);
}

// The last synchronisation this page saw succeed; the app keeps no time of
// its own, an imported snapshot carries one.
let seenSync = null;

export function noteSync() {
  seenSync = new Date();
}

export function forgetSync() {
  seenSync = null;
}

export function lastSync() {
  return seenSync || storedSyncTime();
}
