// school-parser.js in one long-lived jsdom window: one JSON request per
// input line ({"kind", "data"}), one JSON answer per output line
// ({"ok": answer} or {"error": message}).
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(fileURLToPath(new URL('../../tests/school/parser/package.json', import.meta.url)));
const { JSDOM } = require('jsdom');
const source = readFileSync(fileURLToPath(new URL('../../resources/web/school-parser.js', import.meta.url)), 'utf8');
const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { runScripts: 'outside-only' });
dom.window.eval(source);

for await (const line of createInterface({ input: process.stdin })) {
  const request = JSON.parse(line);
  let reply;
  try {
    reply = { ok: await dom.window.schoolParser(request.kind, dom.window.JSON.parse(JSON.stringify(request.data))) };
  } catch (error) {
    reply = { error: String(error.message) };
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
}
