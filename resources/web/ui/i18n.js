// The interface's two languages. The strings ship as script modules (the
// page may not fetch anything, even its own files). Native error sentences
// are English and are shown as they come.
import en from '../strings/en.js';
import zh from '../strings/zh.js';

const tables = { en, zh };
let current = 'en';

// The language for a stored choice: "en", "zh", or "system" (or nothing),
// which follows the system's preferred languages.
export function resolveLanguage(choice) {
  if (choice === 'en' || choice === 'zh') return choice;
  const preferred = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  for (const tag of preferred) {
    const lower = String(tag || '').toLowerCase();
    if (lower.startsWith('zh')) return 'zh';
    if (lower.startsWith('en')) return 'en';
  }
  return 'en';
}

export function language() {
  return current;
}

// The locale used for dates and numbers.
export function locale() {
  return current === 'zh' ? 'zh-CN' : 'en-US';
}

// The string for `key` in the current language, with {name} replaced by
// params.name. A key missing from the table shows as itself, which the
// tests catch.
export function t(key, params) {
  let text = tables[current][key];
  if (text === undefined) text = key;
  if (params) {
    text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
  }
  return text;
}

export function has(key) {
  return key in tables[current];
}

// Switches the language and rewrites every translated text and attribute
// below `root`. Returns whether the language changed.
export function setLanguage(code, root = document) {
  const next = code === 'zh' ? 'zh' : 'en';
  const changed = next !== current;
  current = next;
  document.documentElement.lang = next === 'zh' ? 'zh-CN' : 'en';
  apply(root);
  return changed;
}

export function apply(root = document) {
  for (const element of root.querySelectorAll('[data-t]')) {
    const params = element.dataset.tParams ? JSON.parse(element.dataset.tParams) : undefined;
    element.textContent = t(element.dataset.t, params);
  }
  for (const element of root.querySelectorAll('[data-t-aria]')) element.setAttribute('aria-label', t(element.dataset.tAria));
  for (const element of root.querySelectorAll('[data-t-title]')) element.title = t(element.dataset.tTitle);
  for (const element of root.querySelectorAll('[data-t-placeholder]')) element.placeholder = t(element.dataset.tPlaceholder);
}
