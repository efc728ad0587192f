// Settings: appearance, accent colour, reminders, start at login, update
// channel, the display time, the interface language, and clearing the data.
// Each change is saved at once; a refused one goes back and its sentence
// shows beside it.
import { errorSlot, field, h, panelHeading, run, toggle } from '../dom.js';
import { current, subscribe } from '../state.js';
import { localInputValue, rfc3339Local } from '../format.js';
import { ACCENTS } from '../theme.js';

// The "Saved" note stays this long.
const SAVED_NOTE_MILLISECONDS = 3000;

let groupCounter = 0;

function radioGroup(labelKey, values, labelOf, extraClass) {
  const name = 'settings-' + (++groupCounter);
  const legend = h('legend', { t: labelKey });
  const inputs = values.map((value) => h('input', { type: 'radio', name, value }));
  const options = inputs.map((input, i) => h('label', { class: 'choice' + (extraClass ? ' ' + extraClass : ''), dataset: { value: values[i] } },
    input, labelOf(values[i])));
  return { inputs, element: h('fieldset', { class: 'choices' }, legend, h('div', { class: 'choice-row' }, options)) };
}

export function mount(section, ctx) {
  const appearance = radioGroup('settings.appearance', ['system', 'light', 'dark'],
    (v) => h('span', { t: 'settings.appearance.' + v }));
  const accent = radioGroup('settings.accent', Object.keys(ACCENTS),
    (v) => [h('span', { class: 'swatch', style: 'background:' + ACCENTS[v], 'aria-hidden': 'true' }),
      h('span', { class: 'swatch-name', t: 'settings.accent.' + v })], 'accent-choice');
  const lookFailure = errorSlot();

  const reminders = toggle('settings.reminders', 'settings.remindersHint');
  const autostart = toggle('settings.autostart', 'settings.autostartHint');
  const behaviourFailure = errorSlot();

  const channel = h('select', {}, ['stable', 'beta'].map((v) => h('option', { value: v, t: 'updates.channel.' + v })));
  const channelFailure = errorSlot();

  const tuning = toggle('settings.useDisplayTime', 'settings.displayTimeHint');
  const tunedTime = h('input', { type: 'datetime-local', step: '60', placeholder: 'YYYY-MM-DDTHH:MM' });
  const displayFailure = errorSlot();

  const language = h('select', {}, ['system', 'en', 'zh'].map((v) => h('option', { value: v, t: 'settings.language.' + v })));
  const languageFailure = errorSlot();

  const clear = h('button', { type: 'button', class: 'danger', t: 'settings.clearData' });
  const clearFailure = errorSlot();
  const saved = h('p', { class: 'saved', role: 'status', hidden: true, t: 'settings.saved' });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-settings', 'settings.title'), saved),
    h('div', { class: 'card settings-look' }, h('h3', { t: 'settings.look' }), appearance.element, accent.element, lookFailure),
    h('div', { class: 'card settings-behaviour' }, h('h3', { t: 'settings.behaviour' }), reminders.element, autostart.element, behaviourFailure),
    h('div', { class: 'card settings-language' }, h('h3', { t: 'settings.languageTitle' }), field('settings.language', language), languageFailure),
    h('div', { class: 'card settings-display' }, h('h3', { t: 'settings.displayTime' }), tuning.element,
      field('settings.time', tunedTime), displayFailure),
    h('div', { class: 'card settings-updates' }, h('h3', { t: 'settings.updates' }), field('settings.channel', channel), channelFailure),
    h('div', { class: 'card settings-data' }, h('h3', { t: 'settings.data' }), h('p', { class: 'muted', t: 'settings.clearHint' }),
      h('div', { class: 'actions' }, clear), clearFailure));

  let savedTimer = 0;

  function render() {
    const s = current();
    const pick = (group, value) => {
      for (const input of group.inputs) input.checked = input.value === value;
    };
    pick(appearance, typeof s.appearance === 'string' ? s.appearance : 'system');
    pick(accent, typeof s.accent === 'string' ? s.accent : 'default');
    reminders.input.checked = s.reminders !== false;
    autostart.input.checked = s.autostart === true;
    channel.value = s.channel === 'beta' ? 'beta' : 'stable';
    tuning.input.checked = s.tuningEnabled === true;
    const tuned = typeof s.tunedTime === 'string' && s.tunedTime ? new Date(s.tunedTime) : null;
    if (document.activeElement !== tunedTime) tunedTime.value = tuned && !isNaN(tuned) ? localInputValue(tuned) : '';
    tunedTime.disabled = s.tuningEnabled !== true;
    language.value = ['system', 'en', 'zh'].includes(s.language) ? s.language : 'system';
  }

  // Saves a patch; a refusal puts the controls back as stored.
  async function save(patch, slot) {
    const result = await run(null, slot, () => ctx.call('settings.save', patch));
    if (!result) render();
    return result;
  }

  for (const input of appearance.inputs) input.addEventListener('change', () => save({ appearance: input.value }, lookFailure));
  for (const input of accent.inputs) input.addEventListener('change', () => save({ accent: input.value }, lookFailure));
  reminders.input.addEventListener('change', () => save({ reminders: reminders.input.checked }, behaviourFailure));
  autostart.input.addEventListener('change', () => save({ autostart: autostart.input.checked }, behaviourFailure));
  channel.addEventListener('change', () => save({ channel: channel.value }, channelFailure));

  function chosenTime() {
    if (!tunedTime.value) return '';
    const date = new Date(tunedTime.value);
    return isNaN(date.getTime()) ? tunedTime.value : rfc3339Local(date);
  }
  tuning.input.addEventListener('change', () => {
    if (tuning.input.checked && !tunedTime.value) tunedTime.value = localInputValue(new Date());
    const patch = { tuningEnabled: tuning.input.checked };
    if (tuning.input.checked) patch.tunedTime = chosenTime();
    tunedTime.disabled = !tuning.input.checked;
    save(patch, displayFailure);
  });
  tunedTime.addEventListener('change', () => {
    if (tuning.input.checked) save({ tunedTime: chosenTime() }, displayFailure);
  });

  language.addEventListener('change', async () => {
    const result = await run(null, languageFailure, () => ctx.call('settings.language', { language: language.value }));
    if (!result) render();
  });

  clear.addEventListener('click', () => ctx.clearData('data.clear', clear, clearFailure));

  subscribe((state, keys) => {
    if (['appearance', 'accent', 'reminders', 'autostart', 'channel', 'tuningEnabled', 'tunedTime', 'language'].some((k) => keys.has(k))) render();
  });
  render();
  return {
    // The "settings" event: the saved settings arrived.
    saved() {
      saved.hidden = false;
      clearTimeout(savedTimer);
      savedTimer = setTimeout(() => { saved.hidden = true; }, SAVED_NOTE_MILLISECONDS);
    },
  };
}
