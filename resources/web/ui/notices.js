// What the app tells the student without being asked, shown unobtrusively:
// notifications in a toast, the service notice and the import of the
// earlier build's data as banners, and the display-time reminder.
import { h, run, setT } from './dom.js';
import { nativeText } from './i18n.js';
import { current, isObject, subscribe, tunedTime } from './state.js';
import { dateTime } from './format.js';
import { linkedText } from './links.js';

// A toast stays this long, long enough to read two sentences. It stays
// while the student points at it or has the keyboard in it, and has the
// whole time again once they leave it.
const TOAST_MILLISECONDS = 8000;

let toastTimer = 0;
let pointerOnToast = false;
let focusInToast = false;
const dismissed = new Set();

function toastBox() {
  return document.getElementById('toast');
}

// Starts the toast's time again, unless the student holds it.
function hideToastLater() {
  clearTimeout(toastTimer);
  if (pointerOnToast || focusInToast) return;
  toastTimer = setTimeout(() => { toastBox().hidden = true; }, TOAST_MILLISECONDS);
}

export function toast(message) {
  if (typeof message !== 'string' || message === '') return;
  const box = toastBox();
  document.getElementById('notification').textContent = nativeText(message);
  box.hidden = false;
  pointerOnToast = box.matches(':hover');
  focusInToast = box.contains(document.activeElement);
  hideToastLater();
}

function holdToast(box) {
  const hold = (pointer, focus) => {
    pointerOnToast = pointer;
    focusInToast = focus;
    if (!box.hidden) hideToastLater();
  };
  box.addEventListener('pointerenter', () => hold(true, focusInToast));
  box.addEventListener('pointerleave', () => hold(false, focusInToast));
  box.addEventListener('focusin', () => hold(pointerOnToast, true));
  box.addEventListener('focusout', (event) => hold(pointerOnToast, box.contains(event.relatedTarget)));
}

export function mountNotices(ctx) {
  const close = document.getElementById('toast-close');
  close.addEventListener('click', () => {
    clearTimeout(toastTimer);
    toastBox().hidden = true;
  });
  holdToast(toastBox());
  const banners = document.getElementById('banners');
  const notice = h('div', { class: 'banner notice', hidden: true, role: 'region', tAria: 'notice.region' });
  const migration = h('div', { class: 'banner migration', hidden: true, role: 'region', tAria: 'migration.region' });
  const display = h('div', { class: 'banner display-time', hidden: true });
  banners.append(display, notice, migration);

  function renderNotice() {
    const value = current().notice;
    const id = isObject(value) ? String(value.id ?? value.title ?? '') : '';
    const title = isObject(value) && typeof value.title === 'string' ? value.title : '';
    const content = isObject(value) && typeof value.content === 'string' ? value.content : '';
    if (!isObject(value) || (!title && !content) || dismissed.has('notice:' + id)) {
      notice.hidden = true;
      return;
    }
    const type = ['info', 'warning', 'success', 'error'].includes(value.type) ? value.type : 'info';
    notice.className = 'banner notice ' + type;
    notice.replaceChildren(
      h('div', { class: 'banner-body' },
        title ? h('strong', { class: 'banner-title' }, title) : null,
        content ? h('p', {}, linkedText(content, ctx)) : null),
      h('button', {
        type: 'button', class: 'icon-button', tAria: 'common.dismiss', text: '×',
        on: { click: () => { dismissed.add('notice:' + id); renderNotice(); } },
      }));
    notice.hidden = false;
  }

  function renderMigration() {
    const value = current().migration;
    if (!isObject(value) || dismissed.has('migration')) {
      migration.hidden = true;
      return;
    }
    let body;
    if (value.status === 'complete') {
      const notes = Array.isArray(value.notes) ? value.notes.filter((n) => typeof n === 'string') : [];
      body = [h('strong', { class: 'banner-title', t: 'migration.complete' }),
        notes.length ? h('ul', { class: 'notes' }, notes.map((n) => h('li', {}, n))) : null];
    } else if (value.status === 'pending' && typeof value.message === 'string') {
      body = [h('strong', { class: 'banner-title', t: 'migration.pending' }), h('p', { native: value.message })];
    } else {
      migration.hidden = true;
      return;
    }
    migration.className = 'banner migration ' + (value.status === 'pending' ? 'warning' : 'success');
    migration.replaceChildren(h('div', { class: 'banner-body' }, body),
      h('button', {
        type: 'button', class: 'icon-button', tAria: 'common.dismiss', text: '×',
        on: { click: () => { dismissed.add('migration'); renderMigration(); } },
      }));
    migration.hidden = false;
  }

  const displayText = h('span');
  const backButton = h('button', { type: 'button', class: 'link-button', t: 'today.backToNow' });
  const displayError = h('span', { class: 'error', role: 'alert', hidden: true });
  backButton.addEventListener('click', () => run(backButton, displayError, () => ctx.call('settings.save', { tuningEnabled: false })));
  display.append(h('span', { class: 'banner-body' }, displayText), backButton, displayError);

  function renderDisplayTime() {
    const tuned = tunedTime();
    display.hidden = !tuned;
    if (tuned) setT(displayText, 'today.displayTime', { time: dateTime(tuned) });
  }

  subscribe((state, keys) => {
    const relabel = keys.has('language');
    if (relabel || keys.has('notice')) renderNotice();
    if (relabel || keys.has('migration')) renderMigration();
    if (relabel || keys.has('tuningEnabled') || keys.has('tunedTime')) renderDisplayTime();
  });
}

