// Every sentence of the app that can reach the page (what an operation fails
// with, what a status carries, what the page's school parser fails a sync
// with) has its Chinese in the page's table, looked up as the page looks it
// up (resources/web/ui/i18n.js: the whole sentence, else a pattern around
// its values).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { failSentences, literalSentences, nativeSentences, nativeTexts, parserSentences } from './native_sentences.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');
const tableFile = path.join(sourceDir, 'resources/web/strings/native-zh.js');

// The table as the page imports it (a module with no imports of its own).
const table = await import('data:text/javascript;charset=utf-8,' + encodeURIComponent(readFileSync(tableFile, 'utf8')));

// The sentences that can never reach the page, each with the reason.
const neverShown = new Map([
  // A process mode started with more rights than its caller refuses on
  // standard error before it does anything; the app itself never starts so.
  ['Only the VPN helper may run with rights other than those of the user who started it.', 'an elevated start'],
  // The translator only ever asks for its own fixed chunk sizes.
  ['Invalid translation chunk size.', 'a fixed chunk size is never below 1'],
  // The release maker's --make-manifest mode: standard error and output.
  ['Missing publisher argument.', 'the release tool'],
  ['Invalid release file argument.', 'the release tool'],
  ['Publisher requires --version, --out and --file arch=path.', 'the release tool'],
  ['Expected an Ed25519 PKCS#8 private key.', 'the release tool'],
  ['The release key does not match installed applications.', 'the release tool'],
  ['Signed update manifest for Marrowby {}.', 'the release tool'],
  // The installer refuses its command line before it has a result file to
  // write, after the app has quit: only its standard error sees these.
  ['Invalid installer arguments.', 'the installer before its result file'],
  ['Installer path validation failed.', 'the installer before its result file'],
  // Launch and the page's start-up checks: no working page yet, so these go
  // to the native alert or standard error.
  ['Marrowby needs a graphical display, and none is available.', 'before any window'],
  ["The application's resources are missing.", 'before the page exists'],
  ['The file "{}" couldn\'t be opened because there is no such file.', 'before the page exists'],
  ['The file "{}" couldn\'t be opened because it isn\'t in the correct format.', 'before the page exists'],
  ['The local interface did not initialize.', "the page's start-up check"],
  ['The local school parser failed its startup check.', "the page's start-up check"],
  ['Invalid update startup marker.', "the page's start-up check"],
  // The bundle scheme answers the web engine, which only sees a failed load.
  ['Invalid local resource.', 'a failed load of a bundle file'],
  ['Local resource not found.', 'a failed load of a bundle file'],
  // The helper's refusals of malformed control requests: the app's client
  // sends only a well-formed GET /status and POST /stop without a body.
  ['Control request bodies are not accepted.', 'never sent by the app'],
  ['Invalid HTTP header.', 'never sent by the app'],
  ['Duplicate HTTP header.', 'never sent by the app'],
  ['Unknown VPN control request.', 'never sent by the app'],
  ['Request too large.', 'never sent by the app'],
]);

// The page's patterns: each English pattern as an anchored expression over
// a text whose values are written "{}".
const patterns = table.patterns.map(([english, chinese]) => ({
  english,
  chinese,
  expression: new RegExp('^' + english.split(/(\{\w+\})/).map((part) =>
    /^\{\w+\}$/.test(part) ? '[\\s\\S]+?' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('') + '$'),
}));

function hasChinese(sentence) {
  if (!sentence.includes('{}') && typeof table.sentences[sentence] === 'string') return true;
  return patterns.some((p) => p.expression.test(sentence));
}

test('every sentence that can reach the page has its Chinese', () => {
  const missing = [...nativeSentences(sourceDir), ...parserSentences(sourceDir)]
    .filter(({ text }) => !neverShown.has(text) && !hasChinese(text))
    .map(({ text, where }) => `  ${JSON.stringify(text)} (${where})`);
  assert.deepEqual(missing, [], 'No Chinese in resources/web/strings/native-zh.js for ' + missing.length +
    ' sentence(s) ("{}" is a value: add a pattern), or list one that cannot reach the page in neverShown:\n' +
    missing.join('\n'));
});

// A sentence the app no longer sends (or never sent) would hide a missing one.
test('every sentence the table translates is one the app can send', () => {
  const texts = new Set([...nativeTexts(sourceDir), ...parserSentences(sourceDir)].map(({ text }) => text));
  const unknown = [
    ...Object.keys(table.sentences).filter((english) => !texts.has(english)),
    ...patterns.map(({ english }) => english).filter((english) => !texts.has(english.replace(/\{\w+\}/g, '{}'))),
  ];
  assert.deepEqual(unknown, [], 'Not in the app\'s sources:\n' + unknown.join('\n'));
  assert.ok(Object.keys(table.sentences).length > 150);
});

test('each Chinese pattern keeps the names of its English one', () => {
  const names = (text) => (text.match(/\{\w+\}/g) || []).sort();
  for (const { english, chinese } of patterns) assert.deepEqual(names(chinese), names(english), english);
  for (const [english, chinese] of Object.entries(table.sentences)) {
    assert.ok(typeof chinese === 'string' && chinese.trim() !== '' && chinese !== english, english);
  }
});

// The forum window is English whatever the page's language: where one of
// the app's sentences names a button of it, the Chinese names it as the
// window shows it, in quotation marks, rather than in a Chinese of ours that
// no button there reads.
test('a sentence that names a button of the forum window names it as the window does', () => {
  const forumWindow = readFileSync(path.join(sourceDir, 'services/forum_webkit.cpp'), 'utf8');
  const buttons = Array.from(forumWindow.matchAll(/toolbarButton\("([^"]+)"/g), (m) => m[1]);
  assert.ok(buttons.includes('Reload') && buttons.length >= 4, buttons.join(', '));
  const named = (text) => buttons.filter((b) => new RegExp('\\b' + b + '\\b').test(text));
  const naming = nativeSentences(sourceDir).filter(({ text }) => named(text).length > 0);
  assert.ok(naming.length > 0, 'the load failure names Reload');
  for (const { text } of naming) {
    const chinese = table.sentences[text] ?? patterns.find((p) => p.expression.test(text))?.chinese ?? '';
    for (const button of named(text)) assert.ok(chinese.includes('“' + button + '”'), text + ' → ' + chinese);
  }
});

// The reading of the sources, on small pieces of C++ of each form.
test('the sources are read as sentences, values and all', () => {
  const cases = [
    ['throw AppError("Subscription must contain a proxies node list.");', ['Subscription must contain a proxies node list.']],
    ['constexpr const char* k = "The native VPN helper "\n    "failed to start.";', ['The native VPN helper failed to start.']],
    ['set("Installing Marrowby " + chosen.version + "\\u2026", 100.0);', ['Installing Marrowby {}\u2026']],
    ['throw AppError("A network configuration command failed (exit " + std::to_string(s) + ").");',
      ['A network configuration command failed (exit {}).']],
    ['constexpr const char* kFailed = "The update could not be installed: ";', ['The update could not be installed: {}']],
    ['f(std::string(R"(Old data was left untouched. )") + reason);', ['Old data was left untouched. {}']],
    ['// "A commented sentence is no sentence."\n/* "Nor is this one here." */ x = \'"\';', []],
    ['log("GET /status HTTP/1.1\\r\\nHost: x"); g("Two words."); h("lower case is not one.");', []],
    ['call("First sentence of three.", "Second sentence of three.");',
      ['First sentence of three.', 'Second sentence of three.']],
  ];
  for (const [source, expected] of cases) assert.deepEqual(literalSentences(source), expected, source);
});

// The reading of the page parser, on small pieces of script of each form,
// and on the parser itself: the sentence a sync fails with when the portal
// ends the session comes through the function that reads each page.
test("the page parser's failures are read as sentences, through the functions that hand them on", () => {
  const fail = 'function fail(message) { throw message; }\n';
  const cases = [
    ["fail('The page is gone.'); fail(\"Another one is gone.\");", ['The page is gone.', 'Another one is gone.']],
    ["function notRecognised(page, message) { if (x) throw new Unreadable(message); fail(message); }\n" +
      "notRecognised(week, 'The week was not recognised.');", ['The week was not recognised.']],
    ["function pageOf(data, key, what) { if (s) fail('The session ended before the ' + what + ' could be read.'); }\n" +
      "const a = pageOf(data, 'week', 'schedule'), b = pageOf(data, 'home', 'grades');",
    ['The session ended before the schedule could be read.', 'The session ended before the grades could be read.']],
    ["fail('Unknown parser kind: ' + cut(String(kind), 40));", ['Unknown parser kind: {}']],
    ["function read(what) { fail('Cannot read the ' + what + '.'); }\nread(name);", ['Cannot read the {}.']],
    ["// fail('A commented one.')\nconst r = /'fail\\('x'\\)[/']/g; x.fail('A method of another.');\n" +
      "const t = `fail('${a}')`; /* fail('Nor here.') */", []],
  ];
  for (const [source, expected] of cases) {
    assert.deepEqual(failSentences(fail + source).map(({ text }) => text), expected, source);
  }
  const read = parserSentences(sourceDir).map(({ text }) => text);
  assert.ok(read.includes('The school session ended before the schedule could be read. Sign in again.'), read.join('\n'));
  assert.ok(read.includes('The school session ended before the course could be read. Sign in again.'), read.join('\n'));
});
