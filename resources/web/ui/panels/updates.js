// Updates: the running version and channel, the updater's status with the
// download's progress from the "update" event, a pressed check shown for at
// least a while, installing (offered only once a verified update is ready)
// and the log.
import { errorSlot, h, panelHeading, pressWhile, progress, run, setNative, setProgress, setT } from '../dom.js';
import { t, has } from '../i18n.js';
import { current, isObject, subscribe } from '../state.js';

const BUSY_STATES = ['checking', 'downloading', 'installing'];
// The updater's own sentence for a check under way.
const CHECKING_SENTENCE = 'Checking for updates\u2026';
// The app's sentences for a computer that is not online, or a name that does
// not resolve (which, for the update servers, means the same): a check that
// failed with one of them reads as offline rather than as a fault.
const OFFLINE_SENTENCES = ['The Internet connection appears to be offline.',
  'A server with the specified hostname could not be found.'];

export function mount(section, ctx) {
  const version = h('dd');
  const channel = h('dd');
  const available = h('dd');
  const availableRow = [h('dt', { t: 'updates.available' }), available];
  const pill = h('span', { class: 'pill' });
  const message = h('p', { class: 'status-line', role: 'status' });
  const bar = progress('updates.progress');
  const percent = h('span', { class: 'muted' });
  const progressRow = h('div', { class: 'progress-row', hidden: true }, bar, percent);
  const check = h('button', { type: 'button', class: 'primary', t: 'updates.check' });
  const install = h('button', { type: 'button', t: 'updates.install' });
  const log = h('button', { type: 'button', class: 'link-button', t: 'updates.log' });
  const failure = errorSlot();
  const logFailure = errorSlot();
  // A pressed check shows as checking from the press for its while, even
  // when it fails at once (offline) with the sentence of before.
  const checkPress = pressWhile(render);

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-updates', 'updates.title')),
    h('div', { class: 'card' },
      h('dl', { class: 'facts' }, h('dt', { t: 'updates.current' }), version, h('dt', { t: 'updates.channel' }), channel, availableRow),
      h('p', { class: 'hint' }, h('span', { t: 'updates.channelHint' }), ' ',
        h('button', { type: 'button', class: 'link-button', t: 'updates.openSettings', on: { click: () => ctx.go('settings', { focus: true }) } }))),
    h('div', { class: 'card' },
      h('div', { class: 'status-head' }, h('h3', { t: 'updates.status' }), pill),
      message, progressRow,
      h('div', { class: 'actions' }, check, install), failure,
      h('div', { class: 'actions' }, log), logFailure));

  function render() {
    const s = isObject(current().update) ? current().update : {};
    const reported = typeof s.state === 'string' ? s.state : 'idle';
    // While a pressed check shows, it is checking, or what the updater
    // reports once it reports work under way.
    const pressShows = checkPress.active && !BUSY_STATES.includes(reported);
    const state = pressShows ? 'checking' : reported;
    version.textContent = typeof s.currentVersion === 'string' ? s.currentVersion : (typeof current().version === 'string' ? current().version : '');
    const channelName = s.channel === 'beta' || s.channel === 'stable' ? s.channel : (current().channel === 'beta' ? 'beta' : 'stable');
    setT(channel, 'updates.channel.' + channelName);
    const next = typeof s.version === 'string' && s.version ? s.version : '';
    available.textContent = next;
    for (const e of availableRow) e.hidden = !next;
    const said = pressShows ? CHECKING_SENTENCE : (typeof s.message === 'string' ? s.message : '');
    const shown = state === 'error' && OFFLINE_SENTENCES.includes(said) ? 'offline' : state;
    pill.className = 'pill ' + shown;
    if (has('updates.state.' + shown)) setT(pill, 'updates.state.' + shown);
    else pill.textContent = state;
    // The updater's own sentence, in the interface's language.
    setNative(message, said);
    message.classList.toggle('error-text', shown === 'error');
    const pct = typeof s.percent === 'number' && isFinite(s.percent) && !pressShows ? s.percent : null;
    const showBar = pct !== null || state === 'checking' || state === 'downloading' || state === 'installing';
    progressRow.hidden = !showBar;
    setProgress(bar, pct);
    if (pct === null) percent.textContent = '';
    else setT(percent, 'updates.percent', { p: Math.round(pct) });
    const busy = BUSY_STATES.includes(state);
    check.disabled = busy || check.getAttribute('aria-busy') === 'true';
    install.hidden = state !== 'ready';
    install.disabled = install.getAttribute('aria-busy') === 'true';
  }

  check.addEventListener('click', async () => {
    checkPress.start();
    render();
    const result = await run(check, failure, () => ctx.call('updates.check'));
    // The answer is the status at the press: the check starts after it and
    // reports itself in the "update" events. A refused call starts none.
    if (!isObject(result)) checkPress.end();
    else if (BUSY_STATES.includes(result.state)) checkPress.running();
    render();
  });
  install.addEventListener('click', async () => {
    await run(install, failure, () => ctx.call('updates.install'));
    render();
  });
  log.addEventListener('click', () => run(log, logFailure, () => ctx.call('updates.log')));

  subscribe((state, keys) => {
    if (keys.has('update')) {
      const reported = isObject(current().update) ? current().update.state : '';
      if (BUSY_STATES.includes(reported)) checkPress.running();
      else checkPress.over();
    }
    if (keys.has('update') || keys.has('version') || keys.has('channel') || keys.has('language')) render();
  });
  render();
  return {};
}
