// Runs school-parser.js once in jsdom, as the web host runs it in WebKit:
//   node run_parser.mjs REQUEST.json     {"kind": ..., "data": ...}
// prints the answer as JSON, or what was thrown on stderr with exit status
// 1, as WebKit reports it: a thrown string as it stands, an Error object as
// its name, ": " and its message.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const parserPath = fileURLToPath(new URL('../../../resources/web/school-parser.js', import.meta.url));
const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { runScripts: 'outside-only' });
dom.window.eval(readFileSync(parserPath, 'utf8'));
try {
  const answer = await dom.window.schoolParser(request.kind, dom.window.JSON.parse(JSON.stringify(request.data)));
  process.stdout.write(JSON.stringify(answer === undefined ? null : answer));
} catch (error) {
  process.stderr.write(String(error));
  process.exit(1);
}
