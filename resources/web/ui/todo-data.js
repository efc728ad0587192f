// The to-do list as the page reads it: the stored items (keys the page does
// not know are kept), each read through a check of its fields.
import { current, isObject } from './state.js';

// The app refuses longer titles.
export const MAX_TITLE_CHARACTERS = 2000;

export function stored() {
  return Array.isArray(current().todos) ? current().todos.filter(isObject) : [];
}

export function normal(item) {
  return {
    id: typeof item.id === 'string' ? item.id : '',
    title: typeof item.title === 'string' ? item.title : '',
    done: item.done === true,
    due: typeof item.due === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(item.due) ? item.due : '',
    icon: typeof item.icon === 'string' && [...item.icon].length <= 2 ? item.icon : '',
    color: typeof item.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(item.color) ? item.color : '',
  };
}

// The open to-dos, soonest due first (read by Today).
export function openTodos() {
  return stored().map(normal).filter((item) => !item.done && item.title)
    .sort((a, b) => (a.due || '9999') < (b.due || '9999') ? -1 : (a.due || '9999') > (b.due || '9999') ? 1 : 0);
}
