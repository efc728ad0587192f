// To-dos: add, edit, complete and delete. The whole list is saved with
// "todos.save"; keys of an item that this page does not know (an imported
// item's colour and icon) are kept as they are.
import { errorSlot, field, h, panelHeading, replaceKeepingFocus, run, setT, showError } from '../dom.js';
import { t } from '../i18n.js';
import { displayNow, set, subscribe } from '../state.js';
import { MAX_TITLE_CHARACTERS, normal, stored } from '../todo-data.js';
import { dayKey, dueText } from '../format.js';

// The app counts a title's characters as grapheme clusters (an emoji with
// its modifiers is one), and so does the counter under the field.
const segmenter = new Intl.Segmenter();
function characters(text) {
  let count = 0;
  for (const _ of segmenter.segment(text)) count++;
  return count;
}

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function mount(section, ctx) {
  const title = h('input', { type: 'text', required: true, maxlength: String(MAX_TITLE_CHARACTERS), autocomplete: 'off', tPlaceholder: 'todos.newPlaceholder' });
  const due = h('input', { type: 'date' });
  const add = h('button', { type: 'submit', class: 'primary', t: 'todos.add' });
  const addError = errorSlot();
  const titleField = field('todos.titleLabel', title);
  // The field takes no more than the limit (a longer paste is cut there):
  // the counter says so as the student types.
  const length = h('p', { class: 'hint todo-length', id: title.id + '-length' });
  titleField.append(length);
  title.setAttribute('aria-describedby', length.id);
  const showLength = () => {
    const count = characters(title.value);
    setT(length, 'todos.length', { count, max: MAX_TITLE_CHARACTERS });
    length.classList.toggle('at-limit', count >= MAX_TITLE_CHARACTERS);
  };
  title.addEventListener('input', showLength);
  showLength();
  const form = h('form', { class: 'todo-form', novalidate: true },
    titleField, field('todos.dueLabel', due), h('div', { class: 'field submit' }, add));
  const listError = errorSlot();
  const list = h('ul', { class: 'todo-list' });
  const empty = h('p', { class: 'empty' });
  const count = h('p', { class: 'subtitle', 'aria-live': 'polite' });
  const filters = ['all', 'open', 'done'].map((f) => h('button', {
    type: 'button', class: 'segment', t: 'todos.filter.' + f, dataset: { filter: f }, 'aria-pressed': String(f === 'all'),
  }));
  const clearDone = h('button', { type: 'button', t: 'todos.clearDone' });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-todos', 'todos.title'), count),
    h('div', { class: 'card' }, form, addError),
    h('div', { class: 'card' },
      h('div', { class: 'toolbar' }, h('div', { class: 'segmented', role: 'group', tAria: 'todos.filterLabel' }, filters), clearDone),
      listError, empty, list));

  let filter = 'all';
  let editing = '';  // the id of the item being edited
  let chain = Promise.resolve();

  // Saves `next` (computed from the list current at that moment), showing
  // it at once; a refused save puts the previous list back.
  function save(makeNext, slot, button) {
    const work = () => run(button, slot, async () => {
      const before = stored();
      const next = makeNext(before);
      set('todos', next);
      try {
        const result = await ctx.call('todos.save', { items: next });
        if (result && Array.isArray(result.items)) set('todos', result.items);
        return true;
      } catch (error) {
        set('todos', before);
        throw error;
      }
    });
    chain = chain.then(work, work);
    return chain;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = title.value.trim();
    if (!text) {
      showError(addError, new Error(t('todos.needTitle')));
      title.focus();
      return;
    }
    const item = { id: newId(), title: text, done: false, due: due.value || '', createdAt: new Date().toISOString() };
    const ok = await save((items) => items.concat([item]), addError, add);
    if (ok) {
      title.value = '';
      due.value = '';
      showLength();
      title.focus();
    }
  });

  function update(id, change) {
    return save((items) => items.map((item) => (item.id === id ? { ...item, ...change } : item)), listError, null);
  }

  function editor(item) {
    const text = h('input', { type: 'text', value: item.title, maxlength: String(MAX_TITLE_CHARACTERS), dataset: { focusKey: 'edit-' + item.id }, tAria: 'todos.titleLabel' });
    const date = h('input', { type: 'date', value: item.due, tAria: 'todos.dueLabel' });
    const finish = async () => {
      const value = text.value.trim();
      if (!value) {
        showError(listError, new Error(t('todos.needTitle')));
        return;
      }
      editing = '';
      await update(item.id, { title: value, due: date.value || '' });
      list.querySelector('[data-focus-key="title-' + CSS.escape(item.id) + '"]')?.focus();
    };
    const cancel = () => {
      editing = '';
      render();
      list.querySelector('[data-focus-key="title-' + CSS.escape(item.id) + '"]')?.focus();
    };
    const keys = (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        finish();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        cancel();
      }
    };
    text.addEventListener('keydown', keys);
    date.addEventListener('keydown', keys);
    setTimeout(() => text.focus());
    return h('div', { class: 'todo-editor' }, text, date,
      h('button', { type: 'button', class: 'primary', t: 'common.save', on: { click: finish } }),
      h('button', { type: 'button', t: 'common.cancel', on: { click: cancel } }));
  }

  function row(raw) {
    const item = normal(raw);
    const today = dayKey(displayNow());
    const check = h('input', {
      type: 'checkbox', checked: item.done, dataset: { focusKey: 'done-' + item.id },
      'aria-label': t(item.done ? 'todos.markOpen' : 'todos.markDone', { title: item.title }),
      on: { change: () => update(item.id, { done: check.checked }) },
    });
    if (editing === item.id) {
      return h('li', { class: 'todo editing' }, check, editor(item));
    }
    const overdue = !item.done && item.due && item.due < today;
    return h('li', { class: 'todo' + (item.done ? ' done' : '') + (overdue ? ' overdue' : ''), dataset: { id: item.id } },
      item.color ? h('span', { class: 'todo-color', 'aria-hidden': 'true', style: 'background:' + item.color }) : null,
      check,
      h('button', {
        type: 'button', class: 'todo-title', dataset: { focusKey: 'title-' + item.id },
        'aria-label': t('todos.edit', { title: item.title }),
        on: { click: () => { editing = item.id; render(); } },
      }, item.icon ? h('span', { class: 'todo-icon', 'aria-hidden': 'true' }, item.icon) : null, item.title),
      item.due ? h('span', { class: 'todo-due' + (overdue ? ' overdue' : '') },
        overdue ? t('todos.overdueOn', { date: dueText(item.due) }) : t('todos.dueOn', { date: dueText(item.due) })) : null,
      h('button', {
        type: 'button', class: 'icon-button danger-text', text: '×', dataset: { focusKey: 'delete-' + item.id },
        'aria-label': t('todos.delete', { title: item.title }), title: t('todos.delete', { title: item.title }),
        on: { click: () => save((items) => items.filter((i) => i.id !== item.id), listError, null) },
      }));
  }

  function render() {
    const all = stored();
    const open = all.filter((i) => i.done !== true).length;
    setT(count, 'todos.count', { open, total: all.length });
    const shown = all.filter((i) => filter === 'all' || (filter === 'done') === (i.done === true));
    setT(empty, all.length === 0 ? 'todos.empty' : 'todos.emptyFilter');
    empty.hidden = shown.length > 0;
    clearDone.disabled = !all.some((i) => i.done === true);
    replaceKeepingFocus(list, shown.map(row));
  }

  for (const button of filters) {
    button.addEventListener('click', () => {
      filter = button.dataset.filter;
      for (const b of filters) b.setAttribute('aria-pressed', String(b === button));
      render();
    });
  }
  clearDone.addEventListener('click', () => save((items) => items.filter((i) => i.done !== true), listError, clearDone));
  subscribe((state, keys) => {
    if (keys.has('todos') || keys.has('language') || keys.has('tuningEnabled') || keys.has('tunedTime')) render();
  });
  render();
  return {};
}

