// Small DOM helpers: an element builder, operation buttons that show their
// own progress and failure (a press of one whose work may end at once shows
// it for a while), and list updates that keep the keyboard focus.
import { nativeText, t } from './i18n.js';

// h('button', { class: 'x', t: 'key', on: { click } }, child, ...)
// Props: class, id, text, t (a string key, kept for language changes),
// tAria / tTitle / tPlaceholder (keys for those attributes), native (one
// of the app's sentences, kept for language changes), on (event listeners),
// dataset, and any other attribute or property.
export function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') element.className = value;
    else if (key === 'text') element.textContent = value;
    else if (key === 't') {
      element.dataset.t = value;
      element.textContent = t(value);
    } else if (key === 'native') {
      setNative(element, value);
    } else if (key === 'tAria') {
      element.dataset.tAria = value;
      element.setAttribute('aria-label', t(value));
    } else if (key === 'tTitle') {
      element.dataset.tTitle = value;
      element.title = t(value);
    } else if (key === 'tPlaceholder') {
      element.dataset.tPlaceholder = value;
      element.placeholder = t(value);
    } else if (key === 'on') {
      for (const [name, listener] of Object.entries(value)) element.addEventListener(name, listener);
    } else if (key === 'dataset') {
      Object.assign(element.dataset, value);
    } else if (key in element && typeof value !== 'string') {
      element[key] = value;
    } else {
      element.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
}

// Replaces the children of `container` and gives the focus back to the new
// element with the same data-focus-key, so re-rendering a list does not
// throw the keyboard user back to the start of the page.
export function replaceKeepingFocus(container, ...children) {
  const active = document.activeElement;
  const key = active && container.contains(active) ? active.dataset.focusKey : undefined;
  container.replaceChildren();
  append(container, children);
  if (key !== undefined) {
    const again = container.querySelector('[data-focus-key="' + CSS.escape(key) + '"]');
    if (again) again.focus();
  }
}

// A failure line shown beside the control whose operation failed; it holds
// the app's sentence, in the interface's language.
export function errorSlot() {
  return h('p', { class: 'error', role: 'alert', hidden: true });
}

export function showError(slot, error) {
  if (!slot) return;
  const message = error ? (error.message !== undefined ? error.message : String(error)) : '';
  setNative(slot, message);
  slot.hidden = !message;
}

// Runs `work` for a button: the button shows that it is busy and cannot be
// pressed again meanwhile, a failure lands in `slot`, and the rest of the
// page stays usable. Resolves with the result, or undefined on failure.
export async function run(button, slot, work) {
  if (button) {
    if (button.getAttribute('aria-busy') === 'true') return undefined;
    setBusy(button, true);
  }
  showError(slot, null);
  try {
    return await work();
  } catch (error) {
    showError(slot, error);
    return undefined;
  } finally {
    if (button) setBusy(button, false);
  }
}

// Marks a button busy, so that it cannot be pressed meanwhile, or free again.
export function setBusy(button, busy) {
  if (busy) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
  button.disabled = busy;
}

// A press whose work may end at once shows as under way from the press
// until the work is reported over, and for at least this long: otherwise a
// try that ends at once with the result from before (offline) leaves the
// panel as it was, and the press cannot be seen.
const PRESS_SHOWN_MILLISECONDS = 1500;

// The while of such a press. active: the panel shows the work under way.
// The panel marks the work running once it is reported (or known) under
// way, and over once it is reported ended: the press then ends now, or at
// the end of its while, when `draw` shows the result. The panel draws after
// each of its own calls; end() drops the press at once (a refused call, or
// a control that replaces it).
export function pressWhile(draw) {
  // shownUntil (the page's clock), seenRunning, and the timer set once the
  // work was reported over, for the rest of the while.
  let press = null;
  const end = () => {
    if (press && press.timer) clearTimeout(press.timer);
    press = null;
  };
  return {
    get active() { return press !== null; },
    get seenRunning() { return press !== null && press.seenRunning; },
    start() {
      end();
      press = { shownUntil: Date.now() + PRESS_SHOWN_MILLISECONDS, seenRunning: false, timer: 0 };
    },
    running() {
      if (press) press.seenRunning = true;
    },
    over() {
      if (!press || !press.seenRunning) return;
      const left = press.shownUntil - Date.now();
      if (left <= 0) press = null;
      else if (!press.timer) press.timer = setTimeout(() => { press = null; draw(); }, left);
    },
    end,
  };
}

// A labelled form control: <div class="field"><label>…</label>control</div>.
let fieldCounter = 0;
export function field(labelKey, control, hintKey) {
  if (!control.id) control.id = 'field-' + (++fieldCounter);
  const parts = [h('label', { for: control.id, t: labelKey }), control];
  if (hintKey) {
    const hint = h('p', { class: 'hint', id: control.id + '-hint', t: hintKey });
    control.setAttribute('aria-describedby', hint.id);
    parts.push(hint);
  }
  return h('div', { class: 'field' }, parts);
}

// A switch: a checkbox with the switch role and its label.
export function toggle(labelKey, hintKey) {
  const input = h('input', { type: 'checkbox', role: 'switch', class: 'switch', id: 'field-' + (++fieldCounter) });
  const label = h('label', { for: input.id, t: labelKey });
  const parts = [input, h('span', { class: 'toggle-text' }, label,
    hintKey ? h('span', { class: 'hint', id: input.id + '-hint', t: hintKey }) : null)];
  if (hintKey) input.setAttribute('aria-describedby', input.id + '-hint');
  return { input, element: h('div', { class: 'toggle' }, parts) };
}

// The panel's heading, focusable so keyboard navigation can land on it.
export function panelHeading(id, key) {
  return h('h2', { id, t: key, tabindex: '-1' });
}

// A progress bar with its label; percent null shows an indeterminate bar.
export function progress(labelKey) {
  const bar = h('progress', { max: '100' });
  if (labelKey) {
    bar.dataset.tAria = labelKey;
    bar.setAttribute('aria-label', t(labelKey));
  }
  return bar;
}

export function setProgress(bar, percent) {
  if (typeof percent === 'number' && isFinite(percent)) {
    bar.value = Math.max(0, Math.min(100, percent));
  } else {
    bar.removeAttribute('value');
  }
}

// Sets the text of an element to a translated key with parameters, kept so
// a language change can redo it.
export function setT(element, key, params) {
  delete element.dataset.native;
  element.dataset.t = key;
  if (params) element.dataset.tParams = JSON.stringify(params);
  else delete element.dataset.tParams;
  element.textContent = t(key, params);
}

// Sets the text of an element to one of the app's sentences, shown in the
// interface's language and kept so a language change can redo it.
export function setNative(element, text) {
  delete element.dataset.t;
  delete element.dataset.tParams;
  if (text) element.dataset.native = text;
  else delete element.dataset.native;
  element.textContent = nativeText(text || '');
}

// The web engine lays a date or time field out in the language it has when
// the field takes its type, and keeps that layout; after a change of
// language each field takes its type again, keeping its value.
export function relayOutDateFields(root = document) {
  const fields = 'input[type="date"], input[type="datetime-local"], input[type="time"], input[type="month"], input[type="week"]';
  for (const input of root.querySelectorAll(fields)) {
    const { type, value } = input;
    input.type = 'text';
    input.type = type;
    input.value = value;
  }
}
