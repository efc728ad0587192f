// Today: the next class with a countdown, the day's timetable and the
// to-dos that are due, all as at the display time.
import { h, panelHeading, replaceKeepingFocus, setT } from '../dom.js';
import { t } from '../i18n.js';
import { displayNow, subscribe, tunedTime } from '../state.js';
import { dayKey, duration, longDay, shortDay, timeRange } from '../format.js';
import { account, classes, classesOn, currentAndNext, unreadable } from '../school-data.js';
import { openTodos } from '../todo-data.js';

export function mount(section, ctx) {
  const date = h('p', { class: 'subtitle' });
  const signedOut = h('div', { class: 'card callout', hidden: true },
    h('p', { t: 'today.signInPrompt' }),
    h('button', { type: 'button', class: 'primary', t: 'today.goToAccount', on: { click: () => ctx.go('account', { focus: true }) } }));
  const nextTitle = h('h3');
  const nextBody = h('div', { class: 'next-body' });
  const countdown = h('p', { class: 'countdown', 'aria-live': 'off' });
  const nextCard = h('div', { class: 'card next-class' }, nextTitle, nextBody, countdown);
  const timeline = h('ol', { class: 'timeline' });
  const timelineEmpty = h('p', { class: 'empty', t: 'today.noClasses' });
  const dueList = h('ul', { class: 'due-list' });
  const dueEmpty = h('p', { class: 'empty', t: 'today.noTodosDue' });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-today', 'today.title'), date),
    signedOut,
    h('div', { class: 'grid two' },
      nextCard,
      h('div', { class: 'card' }, h('h3', { t: 'today.todosDue' }), dueList, dueEmpty,
        h('button', { type: 'button', class: 'link-button', t: 'today.allTodos', on: { click: () => ctx.go('todos', { focus: true }) } }))),
    h('div', { class: 'card' }, h('h3', { t: 'today.timetable' }), timeline, timelineEmpty));

  let shownClass = null;  // the class the countdown counts to
  let countdownKey = '';

  function classLine(c) {
    const parts = [timeRange(c.start, c.end)];
    if (c.room) parts.push(t('schedule.room', { room: c.room }));
    if (c.teacher) parts.push(c.teacher);
    return parts.join(' · ');
  }

  function roomButton(c) {
    if (!c.room) return null;
    return h('button', {
      type: 'button', class: 'link-button', t: 'courses.findRoom',
      on: { click: () => ctx.findRoom(c.room) },
    });
  }

  function render() {
    const now = displayNow();
    const all = classes();
    date.textContent = longDay(now);
    signedOut.hidden = account() !== null || all.length > 0;

    const { running, next } = currentAndNext(now, all);
    const shownNow = running || next;
    shownClass = shownNow;
    setT(nextTitle, running ? 'today.currentClass' : 'today.nextClass');
    if (shownNow) {
      const sameDay = dayKey(shownNow.start) === dayKey(now);
      replaceKeepingFocus(nextBody,
        h('p', { class: 'big' }, shownNow.title || t('schedule.class')),
        h('p', { class: 'muted' }, (sameDay ? '' : shortDay(shownNow.start) + ' · ') + classLine(shownNow)),
        roomButton(shownNow));
    } else {
      const none = unreadable().has('schedule') ? 'schedule.unreadable' : 'today.noSchedule';
      nextBody.replaceChildren(h('p', { class: 'empty', t: all.length ? 'today.noMoreClasses' : none }));
    }
    tick();

    const todays = classesOn(now, all);
    setT(timelineEmpty, all.length === 0 && unreadable().has('schedule') ? 'schedule.unreadable' : 'today.noClasses');
    timelineEmpty.hidden = todays.length > 0;
    replaceKeepingFocus(timeline, todays.map((c) => {
      const state = c.end && c.end <= now ? 'past' : (c.start <= now ? 'now' : 'later');
      return h('li', { class: 'timeline-item ' + state, 'aria-current': state === 'now' ? 'time' : null },
        h('span', { class: 'timeline-time' }, timeRange(c.start, c.end)),
        h('span', { class: 'timeline-title' }, c.title || t('schedule.class')),
        h('span', { class: 'timeline-meta' }, [c.room ? t('schedule.room', { room: c.room }) : '', c.teacher].filter(Boolean).join(' · ')));
    }));

    const due = openTodos().filter((item) => item.due && item.due <= dayKey(now)).slice(0, 5);
    dueEmpty.hidden = due.length > 0;
    replaceKeepingFocus(dueList, due.map((item) => h('li', { class: item.due < dayKey(now) ? 'overdue' : '' },
      h('span', { class: 'due-title' }, item.title),
      h('span', { class: 'muted' }, item.due < dayKey(now) ? t('todos.overdue') : t('todos.dueToday')))));
  }

  // The countdown moves with the clock; with a display time it stands still.
  function tick() {
    const now = displayNow();
    const c = shownClass;
    let key = '';
    let text = '';
    if (c && c.start > now) {
      key = 'today.startsIn';
      text = t(key, { time: duration(c.start - now) });
    } else if (c && c.end && c.end > now) {
      key = 'today.endsIn';
      text = t(key, { time: duration(c.end - now) });
    } else if (c) {
      // The class just ended: the next one takes its place.
      render();
      return;
    }
    countdown.hidden = !text;
    if (text !== countdown.textContent) countdown.textContent = text;
    // A new minute can change which class is under way.
    const minute = key + Math.floor(now.getTime() / 60000);
    if (minute !== countdownKey && countdownKey !== '' && !tunedTime()) {
      countdownKey = minute;
      render();
      return;
    }
    countdownKey = minute;
  }

  subscribe((state, keys) => {
    if (['snapshot', 'school', 'todos', 'tuningEnabled', 'tunedTime', 'language'].some((k) => keys.has(k))) render();
  });
  ctx.onClock(() => {
    if (!section.hidden) tick();
  });
  render();
  return {
    show() {
      render();
    },
  };
}
