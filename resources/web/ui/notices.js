// What the app tells the student without being asked, shown unobtrusively:
// notifications in a toast, the service notice and the import of the
// earlier build's data as banners, and the display-time reminder.
import { h, run, setT } from './dom.js';
import { nativeText } from './i18n.js';
import { current, isObject, subscribe, tunedTime } from './state.js';
import { dateTime } from './format.js';
import { linkedText } from './links.js';

// A toast stays this long, long enough to read two sentences.
const TOAST_MILLISECONDS = 8000;

let toastTimer = 0;
const dismissed = new Set();

export function toast(message) {
  if (typeof message !== 'string' || message === '') return;
  const box = document.getElementById('toast');
  document.getElementById('notification').textContent = nativeText(message);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    // Not while the student is reading it with the pointer or the keyboard.
    if (box.matches(':hover, :focus-within')) return;
    box.hidden = true;
  }, TOAST_MILLISECONDS);
}

export function mountNotices(ctx) {
  const close = document.getElementById('toast-close');
  close.addEventListener('click', () => {
    document.getElementById('toast').hidden = true;
  });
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

