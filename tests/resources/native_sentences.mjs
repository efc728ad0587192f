// The app's own sentences, read from its C++ sources: what a page operation
// can fail with and what a status can carry, for the test that looks each
// one up in the page's Chinese table (resources/web/strings/native-zh.js).
// And, at the end, the sentences the page's school parser fails with, which
// the app passes on to the page as they are.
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

// ---- The page's school parser ----
//
// The parser (resources/web/school-parser.js) fails with sentences of its
// own through `fail(sentence)`, directly or through a function of its own
// that hands a parameter on, whole or inside a sentence
// (pageOf(data, 'week', 'schedule') for "… before the " + what + " could
// be read …"). Each such call's argument is read as literals joined by `+`
// around values, a parameter of a function that hands it on standing for
// each literal its callers pass; any other operand is a value, "{}".

const regexMayFollow = new Set(['return', 'typeof', 'case', 'in', 'of', 'new', 'delete', 'void', 'throw',
  'instanceof', 'yield', 'await']);

// The tokens of a script: strings with their text read ({string, line}),
// names ({name}), one-character punctuators ({punct}) and other operands
// ({value}: numbers, regular expressions, template literals). Comments are
// skipped.
function scriptTokens(src) {
  const tokens = [];
  const word = /[A-Za-z_$][\w$]*|\d[\w.]*/y;
  let line = 1;
  let i = 0;
  const skipTo = (j) => {
    line += src.slice(i, j).split('\n').length - 1;
    i = j;
  };
  while (i < src.length) {
    const c = src[i];
    if (/\s/.test(c)) { skipTo(i + 1); continue; }
    if (src.startsWith('//', i)) { const j = src.indexOf('\n', i); skipTo(j < 0 ? src.length : j); continue; }
    if (src.startsWith('/*', i)) { skipTo(src.indexOf('*/', i + 2) + 2); continue; }
    if (c === "'" || c === '"') {
      let j = i + 1;
      while (src[j] !== c) j += src[j] === '\\' ? 2 : 1;
      tokens.push({ string: unescape(src.slice(i + 1, j)), line });
      skipTo(j + 1);
      continue;
    }
    if (c === '`') {
      let j = i + 1;
      for (let depth = 0; depth > 0 || src[j] !== '`'; j++) {
        if (src[j] === '\\') j++;
        else if (src.startsWith('${', j)) depth++;
        else if (depth > 0 && src[j] === '}') depth--;
      }
      tokens.push({ value: true, line });
      skipTo(j + 1);
      continue;
    }
    const last = tokens[tokens.length - 1];
    if (c === '/' && (!last || (last.punct && !')]}'.includes(last.punct)) || regexMayFollow.has(last.name))) {
      let j = i + 1;
      for (let inClass = false; inClass || src[j] !== '/'; j++) {
        if (src[j] === '\\') j++;
        else if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
      }
      j++;
      while (/[a-z]/.test(src[j] ?? '')) j++;
      tokens.push({ value: true, line });
      skipTo(j);
      continue;
    }
    word.lastIndex = i;
    const w = word.exec(src);
    if (w) {
      tokens.push(/^\d/.test(w[0]) ? { value: true, line } : { name: w[0], line });
      skipTo(i + w[0].length);
      continue;
    }
    tokens.push({ punct: c, line });
    skipTo(i + 1);
  }
  return tokens;
}

// The index of the punctuator closing the bracket at `open`.
function closing(tokens, open) {
  let depth = 0;
  for (let k = open; k < tokens.length; k++) {
    if (tokens[k].punct && '([{'.includes(tokens[k].punct)) depth++;
    else if (tokens[k].punct && ')]}'.includes(tokens[k].punct) && --depth === 0) return k;
  }
  throw new Error('An unclosed bracket at line ' + tokens[open].line + '.');
}

// The tokens between two brackets, cut at the commas of their own depth.
function splitAt(tokens, from, to, punct) {
  const parts = [[]];
  let depth = 0;
  for (let k = from; k < to; k++) {
    const p = tokens[k].punct;
    if (p && '([{'.includes(p)) depth++;
    else if (p && ')]}'.includes(p)) depth--;
    if (p === punct && depth === 0) parts.push([]);
    else parts[parts.length - 1].push(tokens[k]);
  }
  return parts;
}

// The sentences the parser's source can fail with: [{text, line}], each
// value written "{}", `line` that of the call that completes the sentence.
export function failSentences(src) {
  const tokens = scriptTokens(src);
  // Every `function NAME(PARAMS) {…}`, with the tokens of its body.
  const functions = [];
  for (let k = 0; k < tokens.length; k++) {
    if (tokens[k].name !== 'function') continue;
    const named = tokens[k + 1].name !== undefined;
    const open = k + (named ? 2 : 1);
    const close = closing(tokens, open);
    const params = splitAt(tokens, open + 1, close, ',').map((p) => (p.length === 1 ? p[0].name : undefined));
    functions.push({ name: named ? tokens[k + 1].name : undefined, params, start: close + 1, end: closing(tokens, close + 1) });
  }
  const within = (k) => functions.filter((f) => f.start < k && k < f.end).sort((a, b) => b.start - a.start)[0];
  // An argument as parts: {text}, {param: index} of the function it is in,
  // or {value}.
  const partsOf = (argument, fn) => splitAt(argument, 0, argument.length, '+').map((operand) => {
    if (operand.length === 1 && operand[0].string !== undefined) return { text: operand[0].string };
    const index = operand.length === 1 && fn?.name ? fn.params.indexOf(operand[0].name) : -1;
    return index >= 0 ? { param: index } : { value: true };
  });
  // For each function that fails with a sentence, the sentences it fails
  // with in terms of its parameters; `fail` fails with its first one.
  const failsWith = new Map([['fail', new Map([['[{"param":0}]', [{ param: 0 }]]])]]);
  const sentences = new Map();
  for (let grew = true; grew;) {
    grew = false;
    for (let k = 0; k + 1 < tokens.length; k++) {
      const callee = failsWith.get(tokens[k].name);
      if (!callee || tokens[k + 1].punct !== '(' || tokens[k - 1]?.name === 'function' || tokens[k - 1]?.punct === '.') {
        continue;
      }
      const args = splitAt(tokens, k + 2, closing(tokens, k + 1), ',');
      const fn = within(k);
      for (const sentence of callee.values()) {
        const parts = sentence.flatMap((p) => (p.param === undefined ? [p]
          : args[p.param] ? partsOf(args[p.param], fn) : [{ value: true }]));
        if (parts.some((p) => p.param !== undefined)) {
          if (!failsWith.has(fn.name)) failsWith.set(fn.name, new Map());
          const key = JSON.stringify(parts);
          if (!failsWith.get(fn.name).has(key)) {
            failsWith.get(fn.name).set(key, parts);
            grew = true;
          }
        } else {
          const text = parts.map((p) => p.text ?? '{}').join('').replace(/(\{\})+/g, '{}');
          if (!sentences.has(text)) sentences.set(text, tokens[k].line);
        }
      }
    }
  }
  return Array.from(sentences, ([text, line]) => ({ text, line }));
}

// Every sentence the page's school parser can fail with: [{text, where}].
export function parserSentences(sourceDir) {
  const file = 'resources/web/school-parser.js';
  return failSentences(readFileSync(path.join(sourceDir, file), 'utf8'))
    .map(({ text, line }) => ({ text, where: `${file}:${line}` }));
}
