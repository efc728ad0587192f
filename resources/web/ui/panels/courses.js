// Courses and scores: each course with its teacher, room and grade; its
// assignments come from the portal on demand ("school.course") and stay in
// the snapshot.
import { h, panelHeading, replaceKeepingFocus } from '../dom.js';
import { t } from '../i18n.js';
import { subscribe } from '../state.js';
import { dueText, parseDay } from '../format.js';
import { assignmentsOf, courses, unreadable } from '../school-data.js';

export function mount(section, ctx) {
  const list = h('div', { class: 'course-list' });
  const empty = h('p', { class: 'empty card', t: 'courses.empty' });
  const unread = h('p', { class: 'card error-text', role: 'status', hidden: true, t: 'courses.unreadable' });
  section.append(h('div', { class: 'panel-head' }, panelHeading('h-courses', 'courses.title')), unread, empty, list);

  const expanded = new Set();
  const loading = new Set();
  const failures = new Map();
  const loaded = new Set();  // courses loaded from the portal in this session

  async function load(id) {
    if (loading.has(id)) return;
    loading.add(id);
    failures.delete(id);
    render();
    try {
      await ctx.call('school.course', { id });
      loaded.add(id);
    } catch (error) {
      failures.set(id, error.message);
    } finally {
      loading.delete(id);
      render();
    }
  }

  function toggle(id) {
    if (expanded.has(id)) {
      expanded.delete(id);
    } else {
      expanded.add(id);
      if (!loaded.has(id) && assignmentsOf(id).length === 0) load(id);
    }
    render();
  }

  function flags(a) {
    return ['late', 'missing', 'exempt', 'incomplete', 'collected'].filter((f) => a[f])
      .map((f) => h('span', { class: 'flag flag-' + f }, t('courses.' + f)));
  }

  function score(a) {
    if (a.score === null && a.total === null) return '—';
    const points = (a.score === null ? '—' : a.score) + (a.total === null ? '' : ' / ' + a.total);
    return a.percent === null ? points : points + ' (' + t('courses.percent', { p: a.percent }) + ')';
  }

  function details(course) {
    const assignments = assignmentsOf(course.id);
    const parts = [];
    if (loading.has(course.id)) parts.push(h('p', { class: 'status', role: 'status', t: 'courses.loading' }));
    if (failures.has(course.id)) parts.push(h('p', { class: 'error', role: 'alert', native: failures.get(course.id) }));
    if (assignments.length) {
      parts.push(h('div', { class: 'table-wrap' }, h('table', { class: 'data-table' },
        h('thead', {}, h('tr', {},
          h('th', { scope: 'col', t: 'courses.assignment' }), h('th', { scope: 'col', t: 'courses.due' }),
          h('th', { scope: 'col', t: 'courses.score' }), h('th', { scope: 'col', t: 'courses.grade' }),
          h('th', { scope: 'col', t: 'courses.flags' }))),
        h('tbody', {}, assignments.map((a) => h('tr', {},
          h('td', {}, a.title), h('td', { class: parseDay(a.due) ? 'short' : '' }, dueText(a.due)), h('td', {}, score(a)),
          h('td', {}, a.grade || '—'), h('td', {}, flags(a))))))));
    } else if (!loading.has(course.id) && !failures.has(course.id)) {
      parts.push(h('p', { class: 'empty', t: 'courses.noAssignments' }));
    }
    parts.push(h('div', { class: 'actions' },
      h('button', {
        type: 'button', t: 'courses.refresh', disabled: loading.has(course.id), 'aria-busy': loading.has(course.id) ? 'true' : null,
        dataset: { focusKey: 'refresh-' + course.id }, on: { click: () => load(course.id) },
      })));
    return h('div', { class: 'course-details', id: 'course-details-' + course.id }, parts);
  }

  function render() {
    const all = courses();
    // Course rows the parser could not read are not "no courses".
    unread.hidden = !unreadable().has('courses');
    empty.hidden = all.length > 0 || !unread.hidden;
    replaceKeepingFocus(list, all.map((course) => {
      const open = expanded.has(course.id);
      const meta = [course.teacher, course.room ? t('schedule.room', { room: course.room }) : '', course.term ? t('courses.term', { term: course.term }) : '']
        .filter(Boolean).join(' · ');
      const grade = course.grade || course.percent !== null
        ? h('div', { class: 'grade' },
          course.grade ? h('span', { class: 'grade-letter' }, course.grade) : null,
          course.percent !== null ? h('span', { class: 'muted' }, t('courses.percent', { p: course.percent })) : null,
          course.percent !== null ? h('meter', { min: '0', max: '100', value: String(course.percent), tAria: 'courses.grade' }) : null)
        : null;
      return h('article', { class: 'card course', dataset: { course: course.id } },
        h('div', { class: 'course-head' },
          h('div', { class: 'course-name' }, h('h3', {}, course.name), meta ? h('p', { class: 'muted' }, meta) : null),
          grade),
        h('div', { class: 'actions' },
          h('button', {
            type: 'button', 'aria-expanded': String(open), 'aria-controls': 'course-details-' + course.id,
            dataset: { focusKey: 'open-' + course.id }, t: open ? 'courses.hideAssignments' : 'courses.showAssignments',
            on: { click: () => toggle(course.id) },
          }),
          course.room ? h('button', {
            type: 'button', class: 'link-button', t: 'courses.findRoom', dataset: { focusKey: 'room-' + course.id },
            on: { click: () => ctx.findRoom(course.room) },
          }) : null),
        open ? details(course) : null);
    }));
  }

  subscribe((state, keys) => {
    if (keys.has('school')) loaded.clear();
    if (keys.has('snapshot') || keys.has('school') || keys.has('language')) render();
  });
  render();
  return {};
}
