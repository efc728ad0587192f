// Light or dark as the settings say ("system" follows the system), and the
// accent colour. ACCENTS is the program's one table of accent colours: the
// build reads it into the native code (base/core/accents.h), so keep one
// "name: '#rrggbb'," row per line.
import { current, subscribe } from './state.js';

export const ACCENTS = {
  default: '#00677a',
  red: '#b9363e',
  orange: '#bd5b12',
  yellow: '#8c710c',
  green: '#287a50',
  blue: '#315fbc',
  purple: '#7754ae',
  pink: '#b43d82',
  rose: '#ad4b63',
};

const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

// The accent mixed towards white, readable on the dark background.
function brighter(hex, share) {
  const n = parseInt(hex.slice(1), 16);
  const mix = (c) => Math.round(c + (255 - c) * share);
  const r = mix((n >> 16) & 255);
  const g = mix((n >> 8) & 255);
  const b = mix(n & 255);
  return '#' + ((1 << 24) | (r << 16) | (g << 8) | b).toString(16).slice(1);
}

export function effectiveTheme() {
  const appearance = current().appearance;
  if (appearance === 'light' || appearance === 'dark') return appearance;
  return systemDark.matches ? 'dark' : 'light';
}

function apply() {
  const root = document.documentElement;
  root.dataset.theme = effectiveTheme();
  const name = typeof current().accent === 'string' && current().accent in ACCENTS ? current().accent : 'default';
  const hex = ACCENTS[name];
  root.style.setProperty('--accent-base', hex);
  root.style.setProperty('--accent-bright', brighter(hex, 0.45));
  root.dataset.accent = name;
}

export function mountTheme() {
  apply();
  systemDark.addEventListener('change', apply);
  subscribe((state, keys) => {
    if (keys.has('appearance') || keys.has('accent')) apply();
  });
}
