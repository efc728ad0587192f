// The app's own sentences, read from its C++ sources: what a page operation
// can fail with and what a status can carry, for the test that looks each
// one up in the page's Chinese table (resources/web/strings/native-zh.js).
//
// A sentence is a string literal, or literals joined by `+` around values
// ("Installing Marrowby " + version + "…"), that starts with a capital
// letter, has at least three words and ends as a sentence does (a full
// stop, an ellipsis, a question or exclamation mark) or with a value after
// a colon or a sentence ("The update could not be installed: " + reason).
// Each value becomes "{}". Comments are skipped; adjacent literals are one.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

// The folders built into the app (tests, fuzzers, benchmarks and tools
// are not).
export const productFolders = ['base', 'school', 'services', 'proxy', 'packet', 'netplan', 'vpn', 'helper',
  'updater', 'model', 'assistant', 'legacy', 'app'];

function sourceFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourceFiles(full));
    else if (/\.(cpp|h)$/.test(entry.name)) out.push(full);
  }
  return out.sort();
}

// A literal's text with its escapes read.
function unescape(body) {
  return body.replace(/\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]{1,2}|[0-7]{1,3}|.)/g, (all, e) => {
    if (e[0] === 'u' || e[0] === 'U' || e[0] === 'x') return String.fromCodePoint(parseInt(e.slice(1), 16));
    if (/^[0-7]/.test(e)) return String.fromCharCode(parseInt(e, 8));
    return { n: '\n', r: '\r', t: '\t', 0: '\0' }[e] ?? e;
  });
}

// The string literals of one source, comments and character literals
// skipped: [{text, line, start, end}], adjacent literals joined.
export function literals(src) {
  const out = [];
  let i = 0;
  let line = 1;
  let last = null;
  while (i < src.length) {
    const c = src[i];
    if (c === '\n') { line++; i++; continue; }
    if (src.startsWith('//', i)) { const j = src.indexOf('\n', i); i = j < 0 ? src.length : j; continue; }
    if (src.startsWith('/*', i)) { const j = src.indexOf('*/', i + 2); line += src.slice(i, j).split('\n').length - 1; i = j + 2; continue; }
    if (c === "'") {
      if (i > 0 && /[0-9A-Za-z_]/.test(src[i - 1])) { i++; continue; }  // a digit separator
      let j = i + 1;
      while (src[j] !== "'") j += src[j] === '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    let text = null;
    let end = 0;
    const raw = /^(?:u8|u|U|L)?R"([^(\s]*)\(/.exec(src.slice(i, i + 24));
    if (raw && !(i > 0 && /[0-9A-Za-z_]/.test(src[i - 1]))) {
      const close = src.indexOf(')' + raw[1] + '"', i + raw[0].length);
      text = src.slice(i + raw[0].length, close);
      end = close + raw[1].length + 2;
    } else if (c === '"') {
      let j = i + 1;
      while (src[j] !== '"') j += src[j] === '\\' ? 2 : 1;
      text = unescape(src.slice(i + 1, j));
      end = j + 1;
    }
    if (text === null) { i++; continue; }
    if (last && src.slice(last.end, i).trim() === '') {
      last.text += text;
      last.end = end;
    } else {
      last = { text, line, start: i, end };
      out.push(last);
    }
    line += text.split('\n').length - 1;
    i = end;
  }
  return out;
}

// Joins literals that one expression adds together around values: the code
// between two of them must start and end with `+` and hold no statement or
// argument boundary at its own depth.
function joinedAroundValues(src, lits) {
  const out = [];
  for (let k = 0; k < lits.length; k++) {
    const first = lits[k];
    let text = first.text;
    let end = first.end;
    for (;;) {
      const after = src.slice(end).match(/^\s*\+/);
      if (!after) break;
      const next = lits[k + 1];
      const between = next ? src.slice(end, next.start).trim() : '';
      if (next && between.startsWith('+') && between.endsWith('+') && wholeOperand(between.slice(1, -1))) {
        text += '{}' + next.text;
        end = next.end;
        k++;
      } else {
        text += '{}';
        break;
      }
    }
    if (/[:.] $/.test(text)) text += '{}';  // a head that a value follows elsewhere
    out.push({ text, line: first.line });
  }
  return out;
}

function wholeOperand(code) {
  let depth = 0;
  for (const c of code) {
    if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) depth--;
    else if ((c === ';' || c === ',') && depth === 0) return false;
    if (depth < 0) return false;
  }
  return depth === 0;
}

function isSentence(text) {
  if (/[\0-\x1f]/.test(text) || !/^[A-Z]/.test(text)) return false;
  if (text.split(' ').filter((w) => w !== '').length < 3) return false;
  return /([.…?!]|\{\})$/.test(text);
}

// The sentences of one source's text, in order.
export function literalSentences(src) {
  return joinedAroundValues(src, literals(src)).map(({ text }) => text).filter(isSentence);
}

// Every literal text of the product's sources, joined around its values as
// above: [{text, where}], `where` the file and line of its first appearance.
export function nativeTexts(sourceDir) {
  const found = new Map();
  for (const folder of productFolders) {
    for (const file of sourceFiles(path.join(sourceDir, folder))) {
      const src = readFileSync(file, 'utf8');
      for (const { text, line } of joinedAroundValues(src, literals(src))) {
        if (!found.has(text)) found.set(text, `${path.relative(sourceDir, file)}:${line}`);
      }
    }
  }
  return Array.from(found, ([text, where]) => ({ text, where }));
}

// Every sentence of the product's sources.
export function nativeSentences(sourceDir) {
  return nativeTexts(sourceDir).filter(({ text }) => isSentence(text));
}
