// The interface in headless Chromium: the page's folder served on loopback
// with the zell scheme's three response headers (the policy read from the
// app's own source, so the two cannot drift apart), the parser script and
// the stub bridge installed before the page's scripts as the app installs
// its own, and every page error, console error and policy violation kept
// for the test to check.
import { createServer } from 'node:http';
import { readFileSync, mkdirSync } from 'node:fs';
import { readFile, realpath } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { scaled } from '../support/time_scale.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
export const webDir = path.join(sourceDir, 'resources/web');
export const artifactDir = process.env.MB_ARTIFACTS || path.join(sourceDir, 'build/test-artifacts/interface');

// The policy as the app writes it (app/web/scheme_resolver.h).
export function contentSecurityPolicy() {
  const header = readFileSync(path.join(sourceDir, 'app/web/scheme_resolver.h'), 'utf8');
  const m = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/.exec(header);
  if (!m) throw new Error('kContentSecurityPolicy not found in scheme_resolver.h');
  return Array.from(m[1].matchAll(/"([^"]*)"/g), (x) => x[1]).join('');
}

// The content type of a file by its extension, as written (contentTypeFor).
export function contentTypeFor(file) {
  const ext = path.extname(file).slice(1);
  const types = { html: 'text/html', css: 'text/css', js: 'application/javascript', svg: 'image/svg+xml', png: 'image/png' };
  let type = types[ext] || 'application/octet-stream';
  if (type.startsWith('text/') || ext === 'js') type += '; charset=utf-8';
  return type;
}

export async function startServer() {
  const policy = contentSecurityPolicy();
  const root = await realpath(webDir);
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    let relative = decodeURIComponent(url.pathname);
    relative = relative === '/' || relative === '' ? 'index.html' : relative.slice(1);
    const pieces = relative.split('/').filter(Boolean);
    let file;
    try {
      if (pieces.includes('..')) throw new Error('outside');
      file = await realpath(path.join(root, relative));
      if (!file.startsWith(root + path.sep)) throw new Error('outside');
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': contentTypeFor(file),
        'Content-Security-Policy': policy,
        'X-Content-Type-Options': 'nosniff',
      });
      response.end(body);
    } catch (error) {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      response.end('Local resource not found.');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: 'http://127.0.0.1:' + server.address().port };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The tests run as root, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
}

const stubSource = readFileSync(path.join(here, 'stub_bridge.js'), 'utf8');
const parserSource = readFileSync(path.join(webDir, 'school-parser.js'), 'utf8');

// Tuesday 9 September 2025, 09:50 in Shanghai: Chemistry is under way.
export const SCHOOL_MORNING = new Date('2025-09-09T09:50:00+08:00');

// Opens the page with the stub in the scenario `stub` (see stub_bridge.js)
// and waits for its first state. Returns { page, context, problems }.
export async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 1180, height: options.height || 820 },
    colorScheme: options.colorScheme || 'light',
    locale: options.locale || 'en-US',
    timezoneId: 'Asia/Shanghai',
    reducedMotion: 'reduce',
  });
  // Everything here answers within milliseconds; the bound, stretched by the
  // tests' time scale, leaves room for a machine busy with other tests.
  context.setDefaultTimeout(scaled(15000));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content Security Policy/i.test(message.text())) {
      problems.push('console: ' + message.text());
    }
  });
  await page.clock.install({ time: options.time || SCHOOL_MORNING });
  await page.addInitScript((config) => {
    window.__stubConfig = config;
    document.addEventListener('securitypolicyviolation', (event) => {
      (window.__violations = window.__violations || []).push(event.violatedDirective + ' ' + event.blockedURI);
    });
  }, options.stub || {});
  await page.addInitScript(stubSource);
  // The app injects the parser into the top frame at document start.
  await page.addInitScript(parserSource);
  await page.goto(origin + '/index.html');
  await page.waitForSelector('html[data-ready="true"]');
  // The page shows itself after a while even without its first state; a
  // case starts once the state is in, however slow the machine.
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  return { page, context, problems };
}

// The problems a page showed: errors, console errors, policy violations.
export async function problemsOf(opened) {
  const violations = await opened.page.evaluate(() => window.__violations || []);
  return opened.problems.concat(violations.map((v) => 'policy violation: ' + v));
}

export async function screenshot(page, name) {
  mkdirSync(artifactDir, { recursive: true });
  const file = path.join(artifactDir, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

export async function go(page, panel) {
  await page.click('#nav-' + panel);
  await page.waitForSelector('#panel-' + panel + ':not([hidden])');
}
