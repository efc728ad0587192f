// Attendance: the portal's attendance records, newest first, with a count
// per kind and a filter by course.
import { field, h, panelHeading, replaceKeepingFocus, setT } from '../dom.js';
import { subscribe } from '../state.js';
import { fullDate } from '../format.js';
import { attendance, unreadable } from '../school-data.js';

export function mount(section) {
  const filter = h('select', {});
  const summary = h('ul', { class: 'chips', 'aria-live': 'polite' });
  const count = h('p', { class: 'subtitle' });
  const tableBody = h('tbody');
  const table = h('table', { class: 'data-table' },
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', t: 'attendance.date' }), h('th', { scope: 'col', t: 'attendance.course' }),
      h('th', { scope: 'col', t: 'attendance.code' }), h('th', { scope: 'col', t: 'attendance.status' }))),
    tableBody);
  const empty = h('p', { class: 'empty', t: 'attendance.empty' });
  const unread = h('p', { class: 'error-text', role: 'status', hidden: true, t: 'attendance.unreadable' });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-attendance', 'attendance.title'), count),
    h('div', { class: 'card' }, h('div', { class: 'toolbar' }, field('attendance.filterCourse', filter)), summary,
      unread, empty, h('div', { class: 'table-wrap' }, table)));

  function render() {
    const rows = attendance();
    const courses = Array.from(new Set(rows.map((r) => r.course).filter(Boolean))).sort();
    const selected = courses.includes(filter.value) ? filter.value : '';
    replaceKeepingFocus(filter, h('option', { value: '', t: 'attendance.allCourses' }),
      courses.map((c) => h('option', { value: c }, c)));
    filter.value = selected;
    const shown = rows.filter((r) => !selected || r.course === selected);
    setT(count, 'attendance.count', { n: shown.length });
    const kinds = new Map();
    for (const r of shown) kinds.set(r.status, (kinds.get(r.status) || 0) + 1);
    replaceKeepingFocus(summary, Array.from(kinds, ([status, n]) => h('li', { class: 'chip' }, status + ' · ' + n)));
    // An unread attendance page is not a record of no absences.
    unread.hidden = !unreadable().has('attendance');
    empty.hidden = shown.length > 0 || !unread.hidden;
    table.hidden = shown.length === 0;
    replaceKeepingFocus(tableBody, shown.map((r) => h('tr', {},
      h('td', { class: r.day ? 'short' : '' }, r.day ? fullDate(r.day) : r.date),
      h('td', {}, r.course),
      h('td', {}, h('span', { class: 'code' }, r.code)),
      h('td', {}, r.status))));
  }

  filter.addEventListener('change', render);
  subscribe((state, keys) => {
    if (keys.has('snapshot') || keys.has('language')) render();
  });
  render();
  return {};
}
