// The interface's two languages. The strings ship as script modules (the
// page may not fetch anything, even its own files). The app's sentences
// (errors and statuses) come in English; nativeText() shows them in the
// interface's language.
import en from '../strings/en.js';
import zh from '../strings/zh.js';
import * as nativeZh from '../strings/native-zh.js';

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

// Each pattern as an anchored expression, its names in order.
const zhPatterns = nativeZh.patterns.map(([english, chinese]) => {
  const names = [];
  const source = english.split(/(\{\w+\})/).map((part) => {
    const name = /^\{(\w+)\}$/.exec(part);
    if (!name) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    names.push(name[1]);
    return '([\\s\\S]+?)';
  }).join('');
  return { expression: new RegExp('^' + source + '$'), names, chinese };
});

function nativeChinese(text) {
  const whole = nativeZh.sentences[text];
  if (typeof whole === 'string') return whole;
  for (const pattern of zhPatterns) {
    const match = pattern.expression.exec(text);
    if (!match) continue;
    const values = {};
    pattern.names.forEach((name, i) => { values[name] = nativeChinese(match[i + 1]); });
    return pattern.chinese.replace(/\{(\w+)\}/g, (all, name) => values[name]);
  }
  return text;
}

// One of the app's sentences in the current language: the English text as
// it came, or its Chinese from the table (unknown sentences stay English).
export function nativeText(text) {
  if (typeof text !== 'string' || current === 'en') return text;
  return nativeChinese(text);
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
  for (const element of root.querySelectorAll('[data-native]')) element.textContent = nativeText(element.dataset.native);
  for (const element of root.querySelectorAll('[data-t-aria]')) element.setAttribute('aria-label', t(element.dataset.tAria));
  for (const element of root.querySelectorAll('[data-t-title]')) element.title = t(element.dataset.tTitle);
  for (const element of root.querySelectorAll('[data-t-placeholder]')) element.placeholder = t(element.dataset.tPlaceholder);
}
