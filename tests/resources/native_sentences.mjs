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
import * as acorn from 'acorn';
import * as walk from 'acorn-walk';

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

// The sentences the parser's source can fail with: [{text, line}], each
// value written "{}", `line` that of the first call that completes the
// sentence.
export function failSentences(src) {
  // Every call of a plain name, with the `function` it is in (an arrow
  // function sees the parameters of the function around it).
  const calls = [];
  walk.ancestor(acorn.parse(src, { ecmaVersion: 'latest', locations: true }), {
    CallExpression(call, _, ancestors) {
      if (call.callee.type !== 'Identifier') return;
      const fn = ancestors.findLast((n) => n.type === 'FunctionDeclaration' || n.type === 'FunctionExpression');
      calls.push({ call, fn });
    },
  });
  // An argument as parts: {text}, {param: index} of the named function it
  // is in, or {value}.
  const operands = (node) => (node?.type === 'BinaryExpression' && node.operator === '+'
    ? [...operands(node.left), ...operands(node.right)] : [node]);
  const partsOf = (argument, fn) => operands(argument).map((operand) => {
    if (operand?.type === 'Literal' && typeof operand.value === 'string') return { text: operand.value };
    const index = operand?.type === 'Identifier' && fn?.id ? fn.params.findIndex((p) => p.name === operand.name) : -1;
    return index >= 0 ? { param: index } : { value: true };
  });
  // For each function that fails with a sentence, the sentences it fails
  // with in terms of its parameters; `fail` fails with its first one.
  const failsWith = new Map([['fail', new Map([['[{"param":0}]', [{ param: 0 }]]])]]);
  const sentences = new Map();
  for (let grew = true; grew;) {
    grew = false;
    for (const { call, fn } of calls) {
      for (const sentence of failsWith.get(call.callee.name)?.values() ?? []) {
        const parts = sentence.flatMap((p) => (p.param === undefined ? [p] : partsOf(call.arguments[p.param], fn)));
        if (parts.some((p) => p.param !== undefined)) {
          if (!failsWith.has(fn.id.name)) failsWith.set(fn.id.name, new Map());
          const key = JSON.stringify(parts);
          if (!failsWith.get(fn.id.name).has(key)) {
            failsWith.get(fn.id.name).set(key, parts);
            grew = true;
          }
        } else {
          const text = parts.map((p) => p.text ?? '{}').join('').replace(/(\{\})+/g, '{}');
          if (!(sentences.get(text)?.start < call.start)) sentences.set(text, call);
        }
      }
    }
  }
  return Array.from(sentences, ([text, call]) => ({ text, call }))
    .sort((a, b) => a.call.start - b.call.start)
    .map(({ text, call }) => ({ text, line: call.loc.start.line }));
}

// Every sentence the page's school parser can fail with: [{text, where}].
export function parserSentences(sourceDir) {
  const file = 'resources/web/school-parser.js';
  return failSentences(readFileSync(path.join(sourceDir, file), 'utf8'))
    .map(({ text, line }) => ({ text, where: `${file}:${line}` }));
}
