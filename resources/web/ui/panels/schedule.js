// Schedule: the week as a matrix, class start times down, days across.
import { h, panelHeading, replaceKeepingFocus, setT } from '../dom.js';
import { t } from '../i18n.js';
import { displayNow, subscribe } from '../state.js';
import { addDays, dayKey, dayMonth, fullDate, time, timeRange, weekStart, weekday } from '../format.js';
import { classes, unreadable, weeks } from '../school-data.js';

export function mount(section) {
  const title = h('p', { class: 'subtitle', 'aria-live': 'polite' });
  const previous = h('button', { type: 'button', class: 'icon-button', tAria: 'schedule.prevWeek', tTitle: 'schedule.prevWeek', text: '‹' });
  const next = h('button', { type: 'button', class: 'icon-button', tAria: 'schedule.nextWeek', tTitle: 'schedule.nextWeek', text: '›' });
  const thisWeek = h('button', { type: 'button', t: 'schedule.thisWeek' });
  const matrix = h('div', { class: 'matrix-wrap', tabindex: '0', role: 'region', tAria: 'schedule.matrix' });
  const empty = h('p', { class: 'empty card', hidden: true });
  const unread = h('p', { class: 'card error-text', role: 'status', hidden: true, t: 'schedule.unreadable' });
  const unreadMatrix = h('p', { class: 'card error-text', role: 'status', hidden: true, t: 'schedule.matrixUnreadable' });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-schedule', 'schedule.title'), title),
    h('div', { class: 'toolbar' }, previous, thisWeek, next),
    unread, unreadMatrix, empty, matrix);

  // The Monday of the week shown; null follows the display time.
  let chosen = null;

  // The week to show: the chosen one, else the display time's week, else
  // (when that week has no classes) the cached week nearest to it.
  function shownWeek(all) {
    if (chosen) return chosen;
    const own = weekStart(displayNow());
    const known = weeks(all);
    if (known.length === 0 || known.some((w) => dayKey(w) === dayKey(own))) return own;
    return known.reduce((best, w) => (Math.abs(w - own) < Math.abs(best - own) ? w : best), known[0]);
  }

  function render() {
    const all = classes();
    const monday = shownWeek(all);
    const known = weeks(all);
    setT(title, 'schedule.weekOf', { date: fullDate(monday) });
    previous.disabled = !known.some((w) => w < monday);
    next.disabled = !known.some((w) => w > monday);
    thisWeek.disabled = dayKey(monday) === dayKey(weekStart(displayNow()));

    const inWeek = all.filter((c) => c.start >= monday && c.start < addDays(monday, 7));
    const notRead = unreadable();
    unread.hidden = !notRead.has('schedule');
    unreadMatrix.hidden = !notRead.has('matrix');
    if (all.length === 0 || inWeek.length === 0) {
      setT(empty, all.length === 0 ? 'schedule.empty' : 'schedule.noWeekClasses');
      // An unread schedule is not an empty one.
      empty.hidden = notRead.has('schedule');
      matrix.hidden = true;
      return;
    }
    empty.hidden = true;
    matrix.hidden = false;

    // Monday to Friday always; the weekend only when it has classes.
    const days = [];
    for (let i = 0; i < 7; i++) {
      const day = addDays(monday, i);
      if (i < 5 || inWeek.some((c) => dayKey(c.start) === dayKey(day))) days.push(day);
    }
    // One row per start time of the week, by the minute of the day.
    const minuteOf = (c) => c.start.getHours() * 60 + c.start.getMinutes();
    const rows = Array.from(new Set(inWeek.map(minuteOf))).sort((a, b) => a - b);

    const todayKey = dayKey(displayNow());
    // A day's cells carry its place in the week, by which a narrow frame
    // lists the classes day by day.
    const dayCell = (tag, i, props, ...children) => h(tag, Object.assign({
      class: dayKey(days[i]) === todayKey ? 'today' : '', style: '--day: ' + i }, props), ...children);
    const head = h('tr', {}, h('th', { scope: 'col', class: 'time-col', t: 'schedule.time' }),
      days.map((d, i) => dayCell('th', i, { scope: 'col' },
        h('span', { class: 'weekday' }, weekday(d)), h('span', { class: 'date' }, dayMonth(d)))));
    const body = rows.map((minute) => {
      const first = inWeek.find((c) => minuteOf(c) === minute);
      return h('tr', {},
        h('th', { scope: 'row', class: 'time-col' }, time(first.start)),
        days.map((d, i) => {
          const here = inWeek.filter((c) => minuteOf(c) === minute && dayKey(c.start) === dayKey(d));
          return dayCell('td', i, {}, here.map((c) => h('div', { class: 'class-block' },
            h('span', { class: 'class-title' }, c.title || t('schedule.class')),
            h('span', { class: 'class-meta' }, timeRange(c.start, c.end)),
            c.room ? h('span', { class: 'class-meta' }, t('schedule.room', { room: c.room })) : null,
            c.teacher ? h('span', { class: 'class-meta' }, c.teacher) : null)));
        }));
    });
    matrix.style.setProperty('--days', days.length);
    replaceKeepingFocus(matrix, h('table', { class: 'matrix' },
      h('caption', { class: 'visually-hidden' }, t('schedule.weekOf', { date: fullDate(monday) })),
      h('thead', {}, head), h('tbody', {}, body)));
  }

  function step(direction) {
    const all = classes();
    const monday = shownWeek(all);
    const known = weeks(all);
    const target = direction < 0 ? known.filter((w) => w < monday).pop() : known.find((w) => w > monday);
    if (target) {
      chosen = target;
      render();
    }
  }

  previous.addEventListener('click', () => step(-1));
  next.addEventListener('click', () => step(1));
  thisWeek.addEventListener('click', () => {
    chosen = weekStart(displayNow());
    render();
  });
  subscribe((state, keys) => {
    if (keys.has('tuningEnabled') || keys.has('tunedTime')) chosen = null;
    if (['snapshot', 'tuningEnabled', 'tunedTime', 'language'].some((k) => keys.has(k))) render();
  });
  render();
  return {};
}
