// The view: navigation, the panels, the page events and the first state.
import { h, relayOutDateFields, run } from './dom.js';
import { apply as applyLanguage, resolveLanguage, setLanguage, t } from './i18n.js';
import { current, isObject, merge, refreshAll, replace, set, subscribe } from './state.js';
import { forgetSync, noteSync } from './school-data.js';
import { mountTheme } from './theme.js';
import { icon } from './icons.js';
import { mountNotices, toast } from './notices.js';
import * as today from './panels/today.js';

// The sections in the order of the navigation. Today is the first screen
// and comes with the page; the others load when first opened (or once the
// first screen is up), so the first paint waits for nothing else.
const PANELS = ['today', 'schedule', 'attendance', 'courses', 'todos', 'translate', 'campus', 'vpn',
  'updates', 'assistant', 'account', 'settings'];
// After the first screen is drawn, the other sections' scripts are fetched
// this much later, so a first navigation finds them ready.
const PRELOAD_DELAY_MILLISECONDS = 500;

// Without an answer to the first state request by then, the page shows
// itself anyway, with whatever failure the request brings later.
const BOOT_PATIENCE_MILLISECONDS = 3000;

const mounted = new Map();   // id -> the mounted panel
const loading = new Map();   // id -> promise of the mounted panel
const navButtons = new Map();
let shown = '';
let wanted = '';
const visited = new Set();
const clockListeners = new Set();
let stateEventSeen = false;  // a "state" event is newer than the first answer

function call(method, args) {
  return window.ZELL.native(method, args);
}

function moduleOf(id) {
  return id === 'today' ? Promise.resolve(today) : import('./panels/' + id + '.js');
}

// The section `id`, mounted on first use.
function panel(id) {
  if (!loading.has(id)) {
    const mounting = moduleOf(id).then((module) => {
      const mountedPanel = module.mount(document.getElementById('panel-' + id), ctx);
      mounted.set(id, mountedPanel);
      return mountedPanel;
    });
    mounting.catch((error) => {
      console.error(error);
      loading.delete(id);
    });
    loading.set(id, mounting);
  }
  return loading.get(id);
}

// Shows the section `id`; a later choice made while it loads wins.
async function go(id, options = {}) {
  if (!PANELS.includes(id)) return undefined;
  wanted = id;
  const mountedPanel = await panel(id);
  if (wanted !== id) return mountedPanel;
  for (const [other, button] of navButtons) {
    const active = other === id;
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
    document.getElementById('panel-' + other).hidden = !active;
  }
  // All sections scroll in one container: a section that opens starts at
  // its top, not where the one before it was left.
  if (shown !== id) document.getElementById('main').scrollTop = 0;
  shown = id;
  const first = !visited.has(id);
  visited.add(id);
  if (mountedPanel.show) mountedPanel.show(first);
  if (options.focus) document.getElementById('h-' + id)?.focus();
  return mountedPanel;
}

// A modal confirmation; resolves true when the student confirms.
function confirmAction({ titleKey, textKey, okKey }) {
  const dialog = document.getElementById('confirm');
  const ok = document.getElementById('confirm-ok');
  const cancel = document.getElementById('confirm-cancel');
  document.getElementById('confirm-title').dataset.t = titleKey;
  document.getElementById('confirm-text').dataset.t = textKey;
  ok.dataset.t = okKey;
  applyLanguage(dialog);
  return new Promise((resolve) => {
    const finish = (answer) => {
      ok.removeEventListener('click', yes);
      cancel.removeEventListener('click', no);
      dialog.removeEventListener('cancel', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => finish(true);
    const no = () => finish(false);
    ok.addEventListener('click', yes);
    cancel.addEventListener('click', no);
    dialog.addEventListener('cancel', no);
    dialog.showModal();
    cancel.focus();
  });
}

const ctx = {
  call,
  go,
  toast,
  // Called every second with the time, for countdowns and elapsed times.
  onClock(listener) {
    clockListeners.add(listener);
    return () => clockListeners.delete(listener);
  },
  // Clears everything after the student confirms ("app.clear" and
  // "data.clear" do the same); the answer is the state that remains.
  async clearData(method, button, slot) {
    const sure = await confirmAction({ titleKey: 'clear.title', textKey: 'clear.text', okKey: 'clear.confirm' });
    if (!sure) return;
    const state = await run(button, slot, () => call(method));
    if (state) {
      forgetSync();
      replace(state);
      toast(t('clear.done'));
    }
  },
  async findRoom(room) {
    const campus = await go('campus');
    campus.lookup(room);
  },
  // The forum's last status line, for the campus section when it mounts.
  forumMessage: '',
};

function buildNavigation() {
  const list = document.getElementById('nav-list');
  const main = document.getElementById('main');
  for (const id of PANELS) {
    main.append(h('section', { class: 'panel', id: 'panel-' + id, 'aria-labelledby': 'h-' + id, hidden: true }));
    const button = h('button', {
      type: 'button', class: 'nav-item', id: 'nav-' + id, dataset: { panel: id },
      'aria-controls': 'panel-' + id,
    }, icon(id),
    h('span', { class: 'nav-label', t: 'nav.' + id }),
    h('span', { class: 'nav-badge', hidden: true, 'aria-hidden': 'true' }));
    // A keyboard activation moves on to the panel; a click stays put.
    button.addEventListener('click', (event) => go(id, { focus: event.detail === 0 }));
    navButtons.set(id, button);
    list.append(h('li', {}, button));
  }
  // Arrow keys move between the sections.
  list.addEventListener('keydown', (event) => {
    const buttons = Array.from(navButtons.values());
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    let next = -1;
    if (event.key === 'ArrowDown' || event.key === 'ArrowRight') next = (at + 1) % buttons.length;
    else if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') next = (at - 1 + buttons.length) % buttons.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = buttons.length - 1;
    if (next < 0) return;
    event.preventDefault();
    buttons[next].focus();
  });
  // The badges: a connected VPN, an update under way.
  subscribe((state, keys) => {
    if (keys.has('vpn')) badge('vpn', state.vpn && state.vpn.connected === true);
    if (keys.has('update')) {
      const s = state.update && state.update.state;
      badge('updates', s === 'downloading' || s === 'installing' || s === 'ready');
    }
  });
}

function badge(id, on) {
  navButtons.get(id).querySelector('.nav-badge').hidden = !on;
}

// The page events: every event the app sends, by name, with what the page
// does with it. They are registered in this order, which is the order in
// which events that came before the page was ready are handed over. The app
// declares the same names and their shapes in app/bridge/page_events.h.
const pageEvents = {
  state: (value) => {
    // A new snapshot for the same account is a synchronisation (the
    // automatic ones announce themselves only this way).
    const before = current();
    const same = (key) => JSON.stringify(before[key]) === JSON.stringify(isObject(value) ? value[key] : undefined);
    const signedIn = isObject(value) && isObject(value.school);
    if (signedIn && same('school') && !same('snapshot')) noteSync();
    if (!signedIn) forgetSync();
    stateEventSeen = true;
    replace(value);
    ready();
  },
  vpn: (value) => set('vpn', value),
  update: (value) => set('update', value),
  assistant: (value) => set('assistant', value),
  todos: (value) => set('todos', value),
  snapshot: (value) => set('snapshot', value),
  notice: (value) => set('notice', value),
  settings: (value) => {
    merge(value);
    mounted.get('settings')?.saved();
  },
  notification: (value) => toast(value && value.message),
  forum: (value) => {
    const message = value && typeof value.message === 'string' ? value.message : '';
    ctx.forumMessage = message;
    mounted.get('campus')?.forumStatus(message);
    if (shown !== 'campus') toast(message);
  },
};

function wireEvents() {
  for (const [name, handle] of Object.entries(pageEvents)) window.ZELL.on(name, handle);
}

function ready() {
  const root = document.documentElement;
  root.classList.remove('booting');
  if (root.dataset.ready !== 'true') {
    // The first frame with the state in it is the page's first meaningful paint.
    requestAnimationFrame(() => {
      root.dataset.ready = 'true';
      setTimeout(() => {
        for (const id of PANELS) moduleOf(id).catch((error) => console.error(error));
      }, PRELOAD_DELAY_MILLISECONDS);
    });
  }
}

// The first state was asked for by the bridge as the page started; a retry
// asks again.
async function loadState(retry) {
  const failure = document.getElementById('boot-error');
  const state = await run(retry, failure, () => (retry ? call('app.state') : window.ZELL.initialState));
  if (state && typeof state === 'object') {
    if (!stateEventSeen) replace(state);
    failure.hidden = true;
    ready();
  } else if (!failure.hidden && !failure.querySelector('button')) {
    const again = h('button', { type: 'button', t: 'common.retry' });
    again.addEventListener('click', () => loadState(again));
    failure.append(' ', again);
    ready();
  }
}

function start() {
  setLanguage(resolveLanguage('system'));
  mountTheme();
  buildNavigation();
  mountNotices(ctx);
  const skip = document.getElementById('skip-link');
  skip.addEventListener('click', (event) => {
    event.preventDefault();
    document.getElementById('h-' + shown)?.focus();
  });
  subscribe((state, keys) => {
    if (!keys.has('language')) return;
    if (setLanguage(resolveLanguage(state.language))) {
      // Everything drawn from the state is drawn again in the new language,
      // the engine's own date and time fields too.
      refreshAll();
      relayOutDateFields();
    }
  });
  subscribe((state, keys) => {
    if (keys.has('version')) document.getElementById('version').textContent = typeof state.version === 'string' ? state.version : '';
  });
  wireEvents();
  go('today');
  setInterval(() => {
    const now = new Date();
    for (const listener of clockListeners) listener(now);
  }, 1000);
  setTimeout(ready, BOOT_PATIENCE_MILLISECONDS);
  loadState(null);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
