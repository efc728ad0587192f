// The web interface in headless Chromium against the stub bridge: each
// panel's main flow and its error display, the page events, both languages,
// light and dark, the keyboard, and narrow windows. Screenshots go
// to <build>/test-artifacts/interface/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { go, launch, openPage, problemsOf, screenshot, sourceDir, startServer, webDir } from './harness.mjs';

let browser;
let serving;

before(async () => {
  serving = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  serving?.server.close();
});

// Opens a page, runs `body`, and fails on any page error, console error or
// policy violation the page showed meanwhile.
async function withPage(options, body) {
  const opened = await openPage(browser, serving.origin, options);
  try {
    await body(opened.page, opened);
    assert.deepEqual(await problemsOf(opened), [], 'the page ran without errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

// The string keys of the interface (each exists in both languages).
const STRING_KEYS = Array.from(readFileSync(path.join(webDir, 'strings/en.js'), 'utf8').matchAll(/^\s+'([^']+)':/gm), (m) => m[1]);

const calls = (page, method) => page.evaluate((m) => window.stub.callsOf(m), method);
const text = (page, selector) => page.locator(selector).innerText();
// Waits for the element (a failure line, a status) and gives its text.
async function shown(page, selector) {
  await page.locator(selector).waitFor();
  return page.locator(selector).innerText();
}

// Stops the page's clock at 10:00 on the pages' morning, ten minutes after
// they start (the timers due by then run once): from here a timer of the
// page ends only when the case runs the clock on, so what a timer would take
// away stays while the case works with it, and the page's times are the
// same however long the machine took. The stub answers without timers when
// its delays are 0.
const CLOCK_STOP = new Date('2025-09-09T10:00:00+08:00');
const stopClock = (page) => page.clock.pauseAt(CLOCK_STOP);
// The page's own times: how long a toast and the "Saved" note stay.
const TOAST_MILLISECONDS = 8000;
const SAVED_NOTE_MILLISECONDS = 3000;
// How long a resumed model download, or a pressed check, shows as under way
// at least.
const PRESS_SHOWN_MILLISECONDS = 1500;

// Pages are independent (a context each), so a few run side by side.
describe('the web interface', { concurrency: 3 }, () => {
  describe('the bridge and the page contract', () => {
    test('boots with the state, keeps the parser and answers 100 requests without passing 64 in flight', async () => {
      await withPage({}, async (page) => {
        assert.equal(await text(page, '#version'), '2.0.0-beta.1');
        const contract = await page.evaluate(() => ({
          frozen: Object.isFrozen(window.ZELL),
          native: typeof window.ZELL.native,
          on: typeof window.ZELL.on,
          parser: typeof window.schoolParser,
          signIn: window.schoolParser('fields', { html: "<form><input name='account'></form>" }).signIn,
        }));
        assert.deepEqual(contract, { frozen: true, native: 'function', on: 'function', parser: 'function', signIn: true });
        const answers = await page.evaluate(async () => {
          const all = await Promise.all(Array.from({ length: 100 }, () => window.ZELL.native('vpn.subscription')));
          return { count: all.filter((a) => a && 'configured' in a).length, dropped: window.stub.dropped, max: window.stub.maxInFlight };
        });
        assert.deepEqual(answers, { count: 100, dropped: 0, max: 56 });
        // A failure reaches the caller as the app's sentence.
        const failure = await page.evaluate(() => window.ZELL.native('no.such').catch((e) => e.message));
        assert.equal(failure, 'Unknown native operation: no.such');
      });
    });

    test('serves nothing but scripts and styles the scheme knows, within the size budget', () => {
      const files = [];
      const walk = (dir) => {
        for (const name of readdirSync(dir)) {
          const file = path.join(dir, name);
          if (statSync(file).isDirectory()) walk(file);
          else files.push(file);
        }
      };
      walk(webDir);
      for (const file of files) assert.match(file, /\.(html|css|js)$/, 'every file has a type the scheme serves');
      const bytes = files.filter((f) => /\.(css|js)$/.test(f)).reduce((sum, f) => sum + statSync(f).size, 0);
      assert.ok(bytes < 300 * 1024, 'scripts and styles stay under 300 KB (' + bytes + ' bytes)');
      // Every string key exists in both languages.
      const zh = Array.from(readFileSync(path.join(webDir, 'strings/zh.js'), 'utf8').matchAll(/^\s+'([^']+)':/gm), (m) => m[1]);
      assert.ok(STRING_KEYS.length > 250);
      assert.deepEqual(zh.slice().sort(), STRING_KEYS.slice().sort());
    });
  });

  describe('Today and the schedule', () => {
    test('shows the class under way with a countdown that moves, and the day as at the display time', async () => {
      await withPage({ stub: { signedIn: true, replyMilliseconds: 0, delays: { 'settings.save': 0 }, store: { todos: [
        { id: 'a', title: 'Lab write-up', done: false, due: '2025-09-09' },
        { id: 'b', title: 'Read chapter 4', done: false, due: '2025-09-01' },
        { id: 'c', title: 'Done already', done: true, due: '2025-09-09' },
      ] } } }, async (page) => {
        // At 10:00, whenever the page got there.
        await stopClock(page);
        assert.equal(await text(page, '#panel-today .next-class h3'), 'Now');
        assert.match(await text(page, '#panel-today .next-class .big'), /^Chemistry$/);
        assert.equal(await text(page, '#panel-today .countdown'), 'Ends in 20 min');
        assert.equal(await page.locator('#panel-today .timeline-item.now').innerText().then((t) => t.includes('Chemistry')), true);
        assert.equal(await page.locator('#panel-today .timeline-item.past').count(), 1);
        const due = await page.locator('#panel-today .due-list li').allInnerTexts();
        assert.deepEqual(due.map((d) => d.split('\n')[0]), ['Read chapter 4', 'Lab write-up']);
        // Once it is over, the next class is counted down to.
        await page.clock.runFor(21 * 60 * 1000);
        assert.equal(await text(page, '#panel-today .next-class h3'), 'Next class');
        assert.match(await text(page, '#panel-today .next-class .big'), /World History/);
        assert.equal(await text(page, '#panel-today .countdown'), 'Starts in 9 min');

        // A display time on Thursday afternoon: the day and its classes follow it.
        await page.evaluate(() => window.stub.event('settings', { tuningEnabled: true, tunedTime: '2025-09-11T13:00:00+08:00' }));
        assert.match(await text(page, '#panel-today .subtitle'), /Thursday, September 11/);
        assert.match(await text(page, '#panel-today .next-class .big'), /English 10/);
        assert.match(await text(page, '.banner.display-time'), /Showing the day as at Sep 11, 2025/);
        await page.click('.banner.display-time button');
        await page.waitForFunction(() => window.stub.callsOf('settings.save').length === 1);
        assert.deepEqual((await calls(page, 'settings.save'))[0].args, { tuningEnabled: false });
        await page.waitForSelector('.banner.display-time', { state: 'hidden' });
      });
    });

    test('signed out, Today leads to the account and the schedule says how to fill it', async () => {
      await withPage({}, async (page) => {
        await page.click('#panel-today .callout button');
        await page.waitForSelector('#panel-account:not([hidden])');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'h-account');
        await go(page, 'schedule');
        assert.match(await text(page, '#panel-schedule .empty'), /Sign in or sync/);
      });
    });

    test('the week matrix shows the cached week and steps to the next one', async () => {
      await withPage({ stub: { signedIn: true } }, async (page) => {
        await go(page, 'schedule');
        assert.equal(await text(page, '#panel-schedule .subtitle'), 'Week of Sep 8, 2025');
        const header = await page.locator('.matrix thead th').allInnerTexts();
        assert.deepEqual(header.map((h) => h.split('\n')[0]), ['Time', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri']);
        assert.equal(await page.locator('.matrix tbody tr').count(), 4);
        assert.match(await page.locator('.matrix td.today').first().innerText(), /Algebra II/);
        await page.click('#panel-schedule [aria-label="Next week"]');
        assert.equal(await text(page, '#panel-schedule .subtitle'), 'Week of Sep 15, 2025');
        assert.equal(await page.locator('.matrix .class-block').count(), 1);
        assert.equal(await page.locator('#panel-schedule [aria-label="Next week"]').isDisabled(), true);
        await page.click('#panel-schedule .toolbar button:has-text("This week")');
        assert.equal(await text(page, '#panel-schedule .subtitle'), 'Week of Sep 8, 2025');
      });
    });
  });

  describe('school data', () => {
    test('attendance lists the records newest first with counts and a course filter', async () => {
      await withPage({ stub: { signedIn: true } }, async (page) => {
        await go(page, 'attendance');
        assert.equal(await page.locator('#panel-attendance tbody tr').count(), 3);
        assert.match(await page.locator('#panel-attendance tbody tr').first().innerText(), /Sep 8, 2025/);
        assert.deepEqual(await page.locator('#panel-attendance .chip').allInnerTexts(), ['Tardy · 2', 'Absent Excused · 1']);
        await page.selectOption('#panel-attendance select', 'Chemistry');
        assert.equal(await page.locator('#panel-attendance tbody tr').count(), 1);
        assert.equal(await text(page, '#panel-attendance .subtitle'), '1 records');
      });
    });

    test('unreadable courses, schedule or attendance are said where the section shows, in both languages', async () => {
      const said = {
        'en-US': ['The schedule page could not be read.', 'The attendance page could not be read.',
          'The courses could not be read.'],
        'zh-CN': ['无法读取课表页面。', '无法读取考勤页面。', '无法读取课程。'],
      };
      for (const locale of Object.keys(said)) {
        const snapshot = { courses: [], schedule: [], attendance: [], assignments: [],
          unreadable: ['courses', 'schedule', 'attendance'] };
        await withPage({ locale, stub: { signedIn: true, store: { snapshot } } }, async (page) => {
          await go(page, 'courses');
          assert.equal(await shown(page, '#panel-courses [role="status"]:not([hidden])'), said[locale][2], locale);
          assert.equal(await page.locator('#panel-courses p.empty').isHidden(), true, locale);
          await go(page, 'schedule');
          assert.equal(await shown(page, '#panel-schedule [role="status"]:not([hidden])'), said[locale][0], locale);
          assert.equal(await page.locator('#panel-schedule p.empty').isHidden(), true, locale);
          await go(page, 'attendance');
          assert.equal(await shown(page, '#panel-attendance [role="status"]:not([hidden])'), said[locale][1], locale);
          assert.equal(await page.locator('#panel-attendance p.empty').isHidden(), true, locale);
          // Today says the same instead of "no schedule".
          await go(page, 'today');
          assert.equal(await text(page, '#panel-today .next-body .empty'), said[locale][0], locale);
        });
      }
    });

    test('a course loads its assignments from the portal; without a session the sentence shows beside it', async () => {
      await withPage({ stub: { signedIn: true } }, async (page) => {
        await go(page, 'courses');
        const algebra = page.locator('article.course[data-course="123456"]');
        assert.match(await algebra.innerText(), /A-\s+91.5%/);
        // Restored from the store, no sign-in yet in this run.
        await algebra.locator('button[aria-expanded]').click();
        await algebra.locator('.error').waitFor();
        assert.equal(await algebra.locator('.error').innerText(), 'Refresh the school connection before opening this course.');
        assert.deepEqual((await calls(page, 'school.course')).map((c) => c.args), [{ id: '123456' }]);

        await go(page, 'account');
        await page.click('#panel-account button:has-text("Sync now")');
        await page.waitForFunction(() => window.stub.callsOf('school.sync').length === 1);
        await page.locator('#panel-account dd').nth(1).filter({ hasText: '2025' }).waitFor();
        await go(page, 'courses');
        await algebra.locator('button:has-text("Reload from the portal")').click();
        await algebra.locator('tbody tr').nth(1).waitFor();
        assert.equal(await algebra.locator('.error').count(), 0);
        const rows = await algebra.locator('tbody tr').allInnerTexts();
        assert.match(rows[0], /Quadratics quiz\s+Sep 5, 2025\s+18 \/ 20 \(90%\)\s+A/);
        assert.match(rows[1], /Homework 3.*Missing/s);
        // The merged snapshot reached the page with the "snapshot" event.
        assert.equal(await page.evaluate(() => window.stub.store().snapshot.assignments.length), 2);
        // The room of a course goes to the campus directory.
        await algebra.locator('button:has-text("Find the building")').click();
        await page.waitForSelector('#panel-campus:not([hidden]) .building:not([hidden])');
        assert.deepEqual((await calls(page, 'map.open')).map((c) => c.args), [{ room: '204' }]);
      });
    });
  });

  describe('school account', () => {
    test('signs in (a refused password shows the portal sentence), syncs and signs out', async () => {
      await withPage({}, async (page) => {
        await go(page, 'account');
        await page.fill('#panel-account input[autocomplete="url"]', 'portal.test');
        await page.fill('#panel-account input[autocomplete="username"]', ' student ');
        await page.fill('#panel-account input[type="password"]', 'wrong');
        await page.click('#panel-account button[type="submit"]');
        assert.equal(await shown(page, '#panel-account form .error'), 'Sign in failed. Check your school address and credentials.');
        await page.fill('#panel-account input[type="password"]', 'pass word');
        await page.click('#panel-account button[type="submit"]');
        assert.equal(await shown(page, '#panel-account .big'), 'Mei Chen (student)');
        assert.deepEqual((await calls(page, 'school.login'))[1].args, { baseURL: 'portal.test', username: ' student ', password: 'pass word' });
        assert.equal(await page.inputValue('#panel-account input[type="password"]'), '', 'the password is not kept in the page');
        assert.match(await text(page, '#panel-account dl'), /Portal\s+https:\/\/portal.test\s+Last sync\s+Sep 9, 2025/);
        // The portal link opens in the browser.
        await page.click('#panel-account a.external');
        await page.waitForFunction(() => window.stub.opened.length === 1);
        assert.deepEqual(await page.evaluate(() => window.stub.opened), ['https://portal.test']);
        // The schedule arrived with the "state" event.
        await go(page, 'today');
        assert.match(await text(page, '#panel-today .next-class'), /Chemistry/);

        await go(page, 'account');
        await page.evaluate(() => window.stub.fail('school.sync', 'The HTTPS request failed or returned an oversized response.'));
        await page.click('#panel-account button:has-text("Sync now")');
        assert.equal(await shown(page, '#panel-account .account-signed-in p.error'), 'The HTTPS request failed or returned an oversized response.');
        await page.click('#panel-account button:has-text("Sign out")');
        await page.locator('#panel-account form').waitFor();
        assert.equal(await page.evaluate(() => 'school' in window.stub.store()), false);
      });
    });

    test('clearing everything asks first, then clears (app.clear)', async () => {
      await withPage({ stub: { signedIn: true, store: { todos: [{ id: 'x', title: 'Keep?', done: false }] } } }, async (page) => {
        await go(page, 'account');
        await page.click('#panel-account button:has-text("Sign out and clear all data")');
        await page.waitForSelector('dialog#confirm[open]');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel', 'the safe choice has the focus');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('confirm').open);
        assert.equal((await calls(page, 'app.clear')).length, 0);
        await page.click('#panel-account button:has-text("Sign out and clear all data")');
        await page.click('#confirm-ok');
        await page.waitForFunction(() => window.stub.callsOf('app.clear').length === 1);
        await page.locator('#panel-account form').waitFor();
        assert.deepEqual(Object.keys(await page.evaluate(() => window.stub.store())).sort(), ['accent', 'appearance', 'channel']);
        await go(page, 'todos');
        assert.equal(await page.locator('.todo').count(), 0);
      });
    });
  });

  describe('to-dos', () => {
    test('adds, edits, completes and deletes, saving the whole list each time', async () => {
      await withPage({ stub: { store: { todos: [{ id: 'old', title: 'Imported', done: false, icon: '📝', color: '#b9363e', legacyIcon: 'assignment' }] } } }, async (page) => {
        await go(page, 'todos');
        // The field stops at the app's limit and its counter says so.
        const counter = '#panel-todos .todo-length';
        assert.equal(await text(page, counter), '0 of 2000 characters');
        await page.fill('#panel-todos form input[type="text"]', 'x'.repeat(2500));
        assert.equal(await page.inputValue('#panel-todos form input[type="text"]'), 'x'.repeat(2000));
        assert.equal(await text(page, counter), '2000 of 2000 characters');
        assert.equal(await page.locator(counter + '.at-limit').count(), 1);
        await page.fill('#panel-todos form input[type="text"]', 'Essay draft');
        assert.equal(await text(page, counter), '11 of 2000 characters');
        await page.fill('#panel-todos form input[type="date"]', '2025-09-12');
        await page.keyboard.press('Enter');
        await page.locator('.todo', { hasText: 'Essay draft' }).waitFor();
        let saved = await page.evaluate(() => window.stub.store().todos);
        assert.equal(saved.length, 2);
        assert.deepEqual(saved[0], { id: 'old', title: 'Imported', done: false, icon: '📝', color: '#b9363e', legacyIcon: 'assignment' },
          'keys the page does not know are kept');
        assert.equal(saved[1].title, 'Essay draft');
        assert.equal(saved[1].due, '2025-09-12');
        assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#panel-todos form input[type="text"]')), true);
        assert.equal(await text(page, counter), '0 of 2000 characters');

        // Edit with the keyboard: Enter saves.
        await page.click('.todo-title:has-text("Essay draft")');
        await page.fill('.todo-editor input[type="text"]', 'Essay final draft');
        await page.keyboard.press('Enter');
        await page.locator('.todo-title', { hasText: 'Essay final draft' }).waitFor();
        await page.locator('.todo', { hasText: 'Essay final draft' }).locator('input[type="checkbox"]').check();
        await page.waitForFunction(() => window.stub.store().todos[1].done === true);
        assert.equal(await text(page, '#panel-todos .subtitle'), '1 open of 2');
        await page.click('#panel-todos .segment:has-text("Done")');
        assert.deepEqual(await page.locator('.todo-title').allInnerTexts(), ['Essay final draft']);
        await page.click('#panel-todos .segment:has-text("All")');

        // A refused save shows its sentence and puts the list back.
        await page.evaluate(() => window.stub.fail('todos.save', 'Invalid task.'));
        await page.click('button[aria-label="Delete “Imported”"]');
        assert.equal(await shown(page, '#panel-todos .error:not([hidden])'), 'Invalid task.');
        assert.equal(await page.locator('.todo').count(), 2);
        await page.evaluate(() => window.stub.clearFailures());
        await page.click('button[aria-label="Delete “Imported”"]');
        await page.waitForFunction(() => window.stub.store().todos.length === 1);
        await page.click('#panel-todos button:has-text("Remove completed")');
        await page.waitForFunction(() => window.stub.store().todos.length === 0);
        assert.match(await text(page, '#panel-todos .empty'), /Nothing to do/);
      });
    });
  });

  describe('translate and campus', () => {
    test('translates with the provider named, and shows the refusal of equal languages', async () => {
      await withPage({}, async (page) => {
        await go(page, 'translate');
        await page.fill('#panel-translate textarea', 'Good morning');
        await page.selectOption('#panel-translate select >> nth=1', 'zh-Hans');
        await page.click('#panel-translate button[type="submit"]');
        await page.locator('#panel-translate .result:not([hidden])').waitFor();
        assert.equal(await text(page, '.translation'), '[zh-Hans] Good morning');
        assert.equal(await text(page, '#panel-translate .result .muted'), 'Translated by Google Translate · detected language: en');
        assert.deepEqual((await calls(page, 'translate'))[0].args, { text: 'Good morning', from: 'auto', to: 'zh-Hans' });
        await page.selectOption('#panel-translate select >> nth=0', 'zh-Hans');
        await page.click('#panel-translate button[type="submit"]');
        assert.equal(await shown(page, '#panel-translate form .error:not([hidden])'), 'Choose different, supported source and target languages.');
        // Swapping takes the translation as the new text.
        await page.selectOption('#panel-translate select >> nth=0', 'en');
        await page.click('#panel-translate button[type="submit"]');
        await page.locator('#panel-translate .result:not([hidden])').waitFor();
        await page.click('#panel-translate [aria-label="Swap the languages"]');
        assert.equal(await page.inputValue('#panel-translate textarea'), '[zh-Hans] Good morning');
        assert.deepEqual(await page.$$eval('#panel-translate select', (s) => s.map((x) => x.value)), ['zh-Hans', 'en']);
      });
    });

    test('opens the forum with its status line, and finds the building of a room', async () => {
      await withPage({}, async (page) => {
        await go(page, 'campus');
        await page.click('#panel-campus button:has-text("Open the forum")');
        assert.equal(await shown(page, '#panel-campus .status-line:not([hidden])'), 'Forum opened as a guest. Connect and sync PowerSchool to sign in.');
        // A later "forum" event (a failed page load in the forum window).
        await page.evaluate(() => window.stub.event('forum', { message: 'The forum could not load. Check your connection and try Reload.' }));
        assert.equal(await text(page, '#panel-campus .status-line'), 'The forum could not load. Check your connection and try Reload.');

        for (const [room, number, name] of [['5218', '5', 'Brindlecourt · Teaching & dining'], ['Bldg 12-201', '12', 'Fitness & pickleball'],
          ['gym', '?', 'Campus building directory']]) {
          await page.fill('#panel-campus input', room);
          await page.keyboard.press('Enter');
          await page.locator('#panel-campus .building h3', { hasText: name }).waitFor();
          assert.equal(await text(page, '.building-number'), number);
        }
        assert.match(await text(page, '#panel-campus .building'), /No building could be inferred from that room/);
      });
    });

    test('a course room longer than the field is cut before a character, never inside it', async () => {
      // 99 letters and an emoji: a cut at 100 UTF-16 units falls between the emoji's halves.
      const course = { id: '125000', name: 'Studio Art', teacher: 'Ito, Ren', room: 'r'.repeat(99) + '\u{1F600}', term: 'Q1' };
      const snapshot = { courses: [course], schedule: [], attendance: [], assignments: [] };
      await withPage({ stub: { signedIn: true, store: { snapshot } } }, async (page) => {
        await go(page, 'courses');
        await page.locator('article.course[data-course="125000"] button:has-text("Find the building")').click();
        await page.locator('#panel-campus .building:not([hidden])').waitFor();
        const rooms = await page.evaluate(() => window.stub.callsOf('map.open').map((c) => [c.args.room, c.args.room.isWellFormed()]));
        assert.deepEqual(rooms, [['r'.repeat(99), true]]);
        assert.equal(await page.inputValue('#panel-campus input'), 'r'.repeat(99));
      });
    });
  });

  describe('VPN', () => {
    test('subscription, nodes with latency, a connection with progress that blocks nothing else, and the messaging check', async () => {
      await withPage({}, async (page) => {
        await go(page, 'vpn');
        await page.waitForFunction(() => window.stub.callsOf('vpn.subscription').length === 1);
        await page.fill('#panel-vpn input[type="url"]', 'http://sub.example.org/x.yaml');
        await page.click('#panel-vpn form button[type="submit"]');
        assert.equal(await shown(page, '#panel-vpn .vpn-subscription .error'), 'Subscription URLs must use https://.');
        // The suggested subscription is offered and saved; the nodes follow.
        await page.click('#panel-vpn button:has-text("Use the suggested subscription")');
        await page.locator('#panel-vpn .node').nth(2).waitFor();
        assert.deepEqual((await calls(page, 'vpn.setSubscription')).map((c) => c.args.url),
          ['http://sub.example.org/x.yaml', 'https://sub.example.org/marrowby.yaml']);
        assert.equal(await page.isChecked('#vpn-node-hk-1'), true, 'the first node is chosen when none was stored');
        await page.click('#panel-vpn button:has-text("Test the latency")');
        await page.locator('#panel-vpn .node-latency', { hasText: '48 ms' }).waitFor();
        assert.deepEqual(await page.locator('#panel-vpn .node-latency').allInnerTexts(), ['48 ms', '112 ms', '—']);
        assert.equal(await page.locator('#panel-vpn .vpn-nodes .status-line').isVisible(), false, 'two nodes answered');

        // The tunnel stays "connecting" until the test lets it go.
        await page.evaluate(() => window.stub.hold('vpn.tunnel'));
        await page.check('#vpn-node-sg-1');
        await page.click('#panel-vpn button:has-text("Connect")');
        await page.locator('#panel-vpn .pill.connecting').waitFor();
        assert.equal(await text(page, '#panel-vpn .vpn-status .status-line'), 'Checking the proxy and configuring the native tunnel.');
        assert.equal(await page.locator('#panel-vpn .progress-row').isVisible(), true);
        // Meanwhile the rest of the page works.
        await go(page, 'translate');
        await page.fill('#panel-translate textarea', 'hello');
        await page.click('#panel-translate button[type="submit"]');
        await page.locator('#panel-translate .result:not([hidden])').waitFor();
        await go(page, 'vpn');
        await page.clock.runFor(1100);
        assert.match(await text(page, '#panel-vpn .progress-row'), /^\d+ s \(up to 90 s\)$/);
        await page.evaluate(() => window.stub.release('vpn.tunnel'));
        await page.locator('#panel-vpn .pill.connected').waitFor();
        assert.match(await text(page, '#panel-vpn .vpn-detail'), /^Connected to Singapore · since .* · interface tun0 · 52 ms$/);
        assert.equal(await page.locator('#panel-vpn .progress-row').isVisible(), false);
        assert.equal(await page.locator('#nav-vpn .nav-badge').isVisible(), true);
        assert.deepEqual((await calls(page, 'vpn.connect'))[0].args, { nodeId: 'sg-1' });
        // The fair-use message of a later status.
        await page.evaluate(() => window.stub.publishVpn({ fairUseThrottled: true, fairUseMessage: 'Fair use: 38.2 GB of 40 GB this month.' }));
        assert.equal(await text(page, '#panel-vpn .fair-use'), 'Traffic is slowed for fair use. Fair use: 38.2 GB of 40 GB this month.');
        await page.click('#panel-vpn button:has-text("Disconnect")');
        await page.locator('#panel-vpn .pill.disconnected').waitFor();

        await page.click('#panel-vpn button:has-text("Check")');
        assert.equal(await shown(page, '#panel-vpn .status-line.ok'), "WeChat's HTTPS website is reachable. · 87 ms · HTTP 200");
      });
    });

    test('a failed connection shows its sentence beside the button and in the status', async () => {
      await withPage({ stub: { store: { vpnSubscriptionURL: 'https://sub.example.org/s.yaml', vpnNode: 'jp-2' }, connectFailure: 'The native VPN helper did not become ready before the deadline.', connectMilliseconds: 200 } }, async (page) => {
        await go(page, 'vpn');
        await page.locator('#panel-vpn .node').nth(2).waitFor();
        assert.equal(await page.isChecked('#vpn-node-jp-2'), true, 'the stored node is chosen');
        await page.click('#panel-vpn button:has-text("Connect")');
        assert.equal(await shown(page, '#panel-vpn .vpn-status p.error'), 'The native VPN helper did not become ready before the deadline.');
        assert.equal(await text(page, '#panel-vpn .pill'), 'Needs attention');
        assert.equal(await page.isEnabled('#panel-vpn button:has-text("Connect")'), true);
      });
    });
  });

  describe('updates and the assistant', () => {
    test('a check shows the download progress from the update events; install and the log answer', async () => {
      // The updater's statuses arrive one by one, as the test sends them.
      await withPage({ stub: { updateSequence: [] } }, async (page) => {
        await go(page, 'updates');
        assert.match(await text(page, '#panel-updates dl'), /Version\s+2.0.0-beta.1\s+Channel\s+Beta/);
        await page.click('#panel-updates button:has-text("Check for updates")');
        await page.locator('#panel-updates .pill.checking').waitFor();
        assert.equal(await page.isDisabled('#panel-updates button:has-text("Check for updates")'), true);
        for (const percent of [0, 42]) {
          await page.evaluate((p) => window.stub.publishUpdate('downloading', 'Downloading Marrowby 2.0.1…', p), percent);
        }
        assert.equal(await text(page, '#panel-updates .progress-row'), '42%');
        assert.equal(await page.$eval('#panel-updates progress', (p) => p.value), 42);
        assert.equal(await text(page, '#panel-updates .status-line'), 'Downloading Marrowby 2.0.1…');
        assert.equal(await page.isDisabled('#panel-updates button:has-text("Check for updates")'), true);
        assert.equal(await page.locator('#nav-updates .nav-badge').isVisible(), true);
        await page.evaluate(() => window.stub.publishUpdate('error', 'The update package did not match its SHA-256 digest.', null));
        await page.locator('#panel-updates .pill.error').waitFor();
        assert.equal(await text(page, '#panel-updates .status-line'), 'The update package did not match its SHA-256 digest.');
        assert.equal(await page.locator('#panel-updates .progress-row').isVisible(), false);
        assert.match(await text(page, '#panel-updates dl'), /Latest release\s+2.0.1/);
        // Install is offered only once a verified update is ready.
        const install = page.locator('#panel-updates button:has-text("Install")');
        assert.equal(await install.isVisible(), false, 'no Install while nothing is ready');
        await page.evaluate(() => window.stub.publishUpdate('ready', 'Marrowby 2.0.1 is ready to install.', null));
        await install.waitFor();
        await install.click();
        assert.equal(await shown(page, '#panel-updates p.error:not([hidden])'), 'No verified update is ready.');
        await page.click('#panel-updates button:has-text("Show the update log")');
        await page.waitForFunction(() => window.stub.revealed.length === 1);
      });
    });

    test('the assistant answers one question at a time; the download can be paused, resumed and ended with a restart', async () => {
      // The answer waits until the test lets it go, so the question is seen
      // pending however busy the machine is.
      await withPage({}, async (page) => {
        await go(page, 'assistant');
        assert.equal(await text(page, '#panel-assistant .pill'), 'Ready');
        await page.evaluate(() => window.stub.hold('assistant.ask'));
        await page.fill('#panel-assistant textarea', 'What is a mole?');
        await page.keyboard.press('Control+Enter');
        await page.locator('.bubble.pending').waitFor();
        assert.equal(await page.isDisabled('#panel-assistant button:has-text("Ask")'), true, 'one question at a time');
        await page.evaluate(() => window.stub.release('assistant.ask'));
        await page.locator('.bubble.assistant:not(.pending)').waitFor();
        assert.match(await text(page, '.bubble.assistant'), /About “What is a mole\?”/);
        const ask = (await calls(page, 'assistant.ask'))[0].args;
        assert.equal(ask.user, 'What is a mole?');
        assert.equal(ask.maxTokens, 200);
        assert.equal(typeof ask.system, 'string');

        await page.evaluate(() => window.stub.setAssistant('downloading', 37.5));
        assert.equal(await page.$eval('#panel-assistant progress', (p) => p.value), 37.5);
        assert.equal(await page.isDisabled('#panel-assistant textarea'), true);
        await page.click('#panel-assistant button:has-text("Pause the download")');
        await page.locator('#panel-assistant .pill.paused').waitFor();
        await page.click('#panel-assistant button:has-text("Resume the download")');
        await page.locator('#panel-assistant .pill.downloading').waitFor();
        await page.evaluate(() => window.stub.setAssistant('error', 0, 'Every model source failed: the download was interrupted.'));
        await page.locator('#panel-assistant .pill.error').waitFor();
        assert.equal(await text(page, '#panel-assistant .status-line.error-text'), 'Every model source failed: the download was interrupted.');
        await page.evaluate(() => window.stub.setAssistant('restart', 100));
        await page.click('#panel-assistant button:has-text("Restart Marrowby")');
        await page.waitForFunction(() => window.stub.callsOf('assistant.relaunch').length === 1);
      });
    });
  });

  describe('what a panel offers after a failure', () => {
    for (const locale of ['en-US', 'zh-CN']) {
      const zh = locale === 'zh-CN';
      test('after a failed model download the assistant says one sentence and offers one action, and a resumed try shows as a new one (' + locale + ')', async () => {
        const failed = 'The assistant model could not be downloaded. Marrowby will try again later.';
        const failedZh = '无法下载助手模型。Marrowby 稍后会再试。';
        await withPage({ locale, stub: { assistantPhase: 'waiting', replyMilliseconds: 0 } }, async (page) => {
          await stopClock(page);
          await go(page, 'assistant');
          await page.evaluate((m) => window.stub.setAssistant('error', 0, m), failed);
          await page.locator('#panel-assistant .pill.error').waitFor();
          const card = page.locator('#panel-assistant .card').first();
          const sentences = await card.locator('p.status-line:visible').allInnerTexts();
          assert.deepEqual(sentences, [zh ? failedZh : failed]);
          const actions = await card.locator('.actions button:visible').allInnerTexts();
          assert.deepEqual(actions, [zh ? '继续下载' : 'Resume the download']);
          // While it downloads, only Pause; once paused, only Resume.
          await page.evaluate(() => window.stub.setAssistant('downloading', 12));
          assert.deepEqual(await card.locator('.actions button:visible').allInnerTexts(), [zh ? '暂停下载' : 'Pause the download']);
          await page.click('#panel-assistant .actions button:visible');
          await page.locator('#panel-assistant .pill.paused').waitFor();
          assert.deepEqual(await card.locator('.actions button:visible').allInnerTexts(), [zh ? '继续下载' : 'Resume the download']);

          // Resumed, it shows as downloading from the press; a try that fails
          // at once (offline) with the sentence of before shows as running
          // for its while, then as the new failure.
          await page.click('#panel-assistant .actions button:visible');
          await page.locator('#panel-assistant .pill.downloading').waitFor();
          await page.waitForFunction(() => window.stub.callsOf('assistant.resume').length === 1);
          await page.evaluate((m) => window.stub.setAssistant('error', 0, m), failed);
          assert.equal(await text(page, '#panel-assistant .pill'), zh ? '正在下载' : 'Downloading');
          assert.deepEqual(await card.locator('p.status-line:visible').allInnerTexts(), [zh ? '正在下载模型。' : 'The model is being downloaded.']);
          await page.clock.runFor(PRESS_SHOWN_MILLISECONDS);
          await page.locator('#panel-assistant .pill.error').waitFor();
          assert.deepEqual(await card.locator('p.status-line:visible').allInnerTexts(), [zh ? failedZh : failed]);
          assert.deepEqual(await card.locator('.actions button:visible').allInnerTexts(), [zh ? '继续下载' : 'Resume the download']);
        });
      });

      test('a failed check offline reads as offline, Install waits for a ready update, and a log nothing shows says so (' + locale + ')', async () => {
        await withPage({ locale, stub: { updateSequence: [] } }, async (page) => {
          await go(page, 'updates');
          const install = page.locator('#panel-updates .actions button', { hasText: zh ? '安装' : 'Install' });
          assert.equal(await install.isVisible(), false);
          await page.evaluate(() => window.stub.publishUpdate('error', 'The Internet connection appears to be offline.', null));
          await page.locator('#panel-updates .pill.offline').waitFor();
          assert.equal(await text(page, '#panel-updates .pill'), zh ? '离线' : 'Offline');
          assert.equal(await text(page, '#panel-updates .status-line'), zh ? '似乎已断开与互联网的连接。' : 'The Internet connection appears to be offline.');
          assert.equal(await page.locator('#panel-updates .status-line.error-text').count(), 0, 'offline is no fault');
          assert.equal(await install.isVisible(), false);
          // Any other failure still needs attention.
          await page.evaluate(() => window.stub.publishUpdate('error', 'Update package SHA-256 mismatch.', null));
          assert.equal(await text(page, '#panel-updates .pill'), zh ? '需要处理' : 'Needs attention');
          assert.equal(await install.isVisible(), false);
          await page.evaluate(() => window.stub.publishUpdate('ready', '', null));
          await install.waitFor();
          // No program on this desktop opens the log's folder.
          await page.evaluate(() => window.stub.fail('updates.log', 'No program could open the folder of the update log.'));
          await page.click('#panel-updates button:has-text("' + (zh ? '查看更新日志' : 'Show the update log') + '")');
          assert.equal(await shown(page, '#panel-updates p.error:not([hidden])'),
            zh ? '没有程序能打开更新日志所在的文件夹。' : 'No program could open the folder of the update log.');
        });
      });

      // A check that ends at once offline, with the result of before, shows
      // as checking from the press for its while, then the result again.
      const offline = 'The Internet connection appears to be offline.';
      const pressedAgain = [
        { name: 'a check for updates', panel: 'updates', stub: { updateSequence: [] },
          button: zh ? '检查更新' : 'Check for updates', shows: '#panel-updates .pill, #panel-updates p.status-line',
          checking: zh ? ['正在检查', '正在检查更新…'] : ['Checking', 'Checking for updates…'],
          result: zh ? ['离线', '似乎已断开与互联网的连接。'] : ['Offline', offline],
          // The updater read offline before the press, and the check it
          // reported under way ends so again.
          before: (page) => page.evaluate((m) => window.stub.publishUpdate('error', m, null), offline),
          after: async (page) => {
            await page.waitForFunction(() => window.stub.state().update.state === 'checking');
            await page.evaluate((m) => window.stub.publishUpdate('error', m, null), offline);
          } },
        { name: "the messaging site's check", panel: 'vpn', stub: { wechatReachable: false, delays: { 'vpn.wechat': 0 } },
          button: zh ? '检查' : 'Check', shows: '#panel-vpn .vpn-wechat p.status-line',
          checking: [zh ? '正在检查能否访问微信网站…' : 'Checking whether WeChat’s website can be reached…'],
          result: [zh ? '无法访问微信的 HTTPS 网站：请求超时。' : "WeChat's HTTPS website could not be reached: The request timed out."],
          // The first press's line stands before the second, whose answer
          // is the same.
          before: async (page, press) => {
            await press();
            await page.waitForFunction(() => window.stub.callsOf('vpn.wechat').length === 1);
            await page.clock.runFor(PRESS_SHOWN_MILLISECONDS);
          },
          after: (page) => page.waitForFunction(() => window.stub.callsOf('vpn.wechat').length === 2) },
      ];
      for (const row of pressedAgain) {
        test(row.name + ' that ends at once as before shows that it checks, then its result again (' + locale + ')', async () => {
          await withPage({ locale, stub: Object.assign({ replyMilliseconds: 0 }, row.stub) }, async (page) => {
            await stopClock(page);
            await go(page, row.panel);
            const button = page.locator('#panel-' + row.panel + ' button', { hasText: new RegExp('^' + row.button + '$') });
            const press = () => button.click();
            await row.before(page, press);
            await page.waitForFunction(([s, r]) => Array.from(document.querySelectorAll(s), (e) => e.innerText).join('\n') === r.join('\n'),
              [row.shows, row.result]);
            await press();
            assert.deepEqual(await page.locator(row.shows).allInnerTexts(), row.checking);
            assert.equal(await button.isDisabled(), true);
            await row.after(page);
            assert.deepEqual(await page.locator(row.shows).allInnerTexts(), row.checking, 'the check ended, but its while did not');
            await page.clock.runFor(PRESS_SHOWN_MILLISECONDS);
            assert.deepEqual(await page.locator(row.shows).allInnerTexts(), row.result);
            assert.equal(await button.isDisabled(), false);
          });
        });
      }

      // A latency test that measured nothing says why beside the nodes, and
      // each node keeps its mark.
      const quiet = (id) => ({ id, name: 'Quiet ' + id, type: 'ss', server: id + '.example.net', port: 8388 });
      const measuredNothing = [
        { nodes: [], slot: 'p.error', marks: [],
          en: 'There are no nodes to test. Load the nodes first.', zh: '没有可测试的节点。请先载入节点。' },
        // The stub's probes answer for none of these ids.
        { nodes: [quiet('q1'), quiet('q2')], slot: 'p.status-line', marks: ['—', '—'],
          en: 'No node answered the latency test.', zh: '没有节点响应延迟测试。' },
      ];
      for (const row of measuredNothing) {
        test('the latency test over ' + row.nodes.length + ' nodes that measured nothing says so (' + locale + ')', async () => {
          await withPage({ locale, stub: { nodes: row.nodes, store: { vpnSubscriptionURL: 'https://sub.example.org/s.yaml' } } }, async (page) => {
            await go(page, 'vpn');
            if (row.nodes.length) await page.locator('#panel-vpn .node').nth(row.nodes.length - 1).waitFor();
            await page.click('#panel-vpn button:has-text("' + (zh ? '测试延迟' : 'Test the latency') + '")');
            assert.equal(await shown(page, '#panel-vpn .vpn-nodes ' + row.slot + ':not([hidden])'), zh ? row.zh : row.en);
            assert.deepEqual(await page.locator('#panel-vpn .node-latency').allInnerTexts(), row.marks);
            assert.equal((await calls(page, 'vpn.latency')).length, 1);
          });
        });
      }
    }

    test('network failures read as plain sentences in both languages, and follow a language change', async () => {
      // The app's sentence for each kind of failure, and its Chinese.
      const table = [
        // A sentence the table does not know shows as it came.
        ['Something only the app knows.', 'Something only the app knows.'],
        ['The Internet connection appears to be offline.', '似乎已断开与互联网的连接。'],
        ['A server with the specified hostname could not be found.', '未能找到使用指定主机名的服务器。'],
        ['Could not connect to the server.', '未能连接到服务器。'],
        ['The request timed out.', '请求超时。'],
        ['An SSL error has occurred and a secure connection to the server cannot be made.', '发生了 SSL 错误，无法建立与该服务器的安全连接。'],
        ['The connection to the server failed.', '与服务器的连接失败。'],
        ["WeChat's HTTPS website could not be reached: The request timed out.", '无法访问微信的 HTTPS 网站：请求超时。'],
        ['VPN setup failed. Network recovery still needs attention: Could not connect to the server.', 'VPN 设置失败。网络恢复仍需处理：未能连接到服务器。'],
        // The forum window is English: its button is named as it reads there.
        ['The forum could not load. Check your connection and try Reload.', '论坛无法加载。请检查网络连接，然后点论坛窗口中的“Reload”。'],
      ];
      for (const locale of ['en-US', 'zh-CN']) {
        await withPage({ locale }, async (page) => {
          await go(page, 'translate');
          for (const [row, [english, chinese]] of table.entries()) {
            await page.evaluate((sentence) => { window.stub.failures.translate = sentence; }, english);
            await page.fill('#panel-translate textarea', 'hello');
            await page.click('#panel-translate button[type="submit"]');
            await page.waitForFunction((n) => window.stub.callsOf('translate').length === n, row + 1);
            assert.equal(await shown(page, '#panel-translate p.error:not([hidden])'), locale === 'zh-CN' ? chinese : english, locale);
          }
          // The line shown follows a change of the interface's language.
          const other = locale === 'zh-CN' ? 'en' : 'zh';
          await page.evaluate((language) => window.ZELL.native('settings.language', { language }), other);
          const last = table[table.length - 1];
          await page.waitForFunction((expected) => document.querySelector('#panel-translate p.error').textContent === expected,
            other === 'zh' ? last[1] : last[0]);
        });
      }
    });
  });

  describe('settings and events', () => {
    test('appearance, accent, switches, channel, display time and language are saved as chosen', async () => {
      await withPage({ stub: { replyMilliseconds: 0, delays: { 'settings.save': 0 } } }, async (page) => {
        await stopClock(page);
        await go(page, 'settings');
        await page.click('#panel-settings label.choice:has-text("Dark")');
        await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
        await page.click('#panel-settings label.choice:has-text("Purple")');
        await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent-base') === '#7754ae');
        await page.click('#panel-settings label:has-text("Start at login")');
        await page.selectOption('#panel-settings select >> nth=1', 'stable');
        await page.click('#panel-settings label:has-text("Show Today and the schedule")');
        await page.fill('#panel-settings input[type="datetime-local"]', '2025-09-15T07:45');
        await page.waitForFunction(() => window.stub.callsOf('settings.save').length === 6);
        assert.deepEqual((await calls(page, 'settings.save')).map((c) => c.args), [
          { appearance: 'dark' }, { accent: 'purple' }, { autostart: true }, { channel: 'stable' },
          { tuningEnabled: true, tunedTime: '2025-09-09T10:00:00+08:00' }, { tunedTime: '2025-09-15T07:45:00+08:00' },
        ]);
        // "Saved" shows for a while, then goes.
        assert.equal(await page.locator('#panel-settings .saved').isVisible(), true);
        await page.clock.runFor(SAVED_NOTE_MILLISECONDS);
        assert.equal(await page.locator('#panel-settings .saved').isVisible(), false);
        // The channel change reaches the updater as the app reports it.
        assert.equal(await page.evaluate(() => window.stub.state().update.message), 'Update channel changed. Check for updates again.');

        await page.selectOption('#panel-settings select >> nth=0', 'zh');
        await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
        assert.equal(await text(page, '#nav-settings'), '设置');
        assert.deepEqual((await calls(page, 'settings.language'))[0].args, { language: 'zh' });
      });
    });

    test('a refused setting goes back and shows the sentence beside it', async () => {
      await withPage({}, async (page) => {
        await go(page, 'settings');
        await page.evaluate(() => window.stub.fail('settings.save', 'Invalid appearance setting.'));
        await page.click('#panel-settings label.choice:has-text("Light")');
        assert.equal(await shown(page, '#panel-settings .settings-look .error'), 'Invalid appearance setting.');
        assert.equal(await page.isChecked('#panel-settings label.choice:has-text("System") input'), true);
        await page.click('#panel-settings button:has-text("Clear all data")');
        await page.click('#confirm-ok');
        await page.waitForFunction(() => window.stub.callsOf('data.clear').length === 1);
      });
    });

    test('notifications, the service notice, the import notes and the saved settings show unobtrusively', async () => {
      await withPage({ stub: {
        afterLoad: false, replyMilliseconds: 0,
        notice: { id: 'n1', title: 'Closed Friday', content: 'The library is closed on Friday. Details: https://school.example.org/news', type: 'warning' },
        store: { migration: { status: 'pending', message: 'Old data was left untouched because its format could not be safely migrated. Quit the previous Marrowby application before importing its saved data.' } },
      } }, async (page) => {
        // The app's page-loaded sequence, with the page's clock stopped.
        await stopClock(page);
        await page.evaluate(() => window.stub.pageLoaded());
        await page.locator('#toast:not([hidden])').waitFor();
        assert.equal(await text(page, '#notification'), 'Old data was left untouched because its format could not be safely migrated. Quit the previous Marrowby application before importing its saved data.');
        assert.match(await text(page, '.banner.migration'), /was not imported yet/);
        assert.match(await text(page, '.banner.notice.warning'), /Closed Friday/);
        await page.click('.banner.notice a.external');
        await page.waitForFunction(() => window.stub.opened.length === 1);
        assert.deepEqual(await page.evaluate(() => window.stub.opened), ['https://school.example.org/news']);
        await page.click('.banner.notice button[aria-label="Dismiss"]');
        assert.equal(await page.locator('.banner.notice').isVisible(), false);
        // The toast stays while it is pointed at, and has its whole time
        // again once the pointer leaves.
        await page.hover('#notification');
        await page.clock.runFor(TOAST_MILLISECONDS + 1000);
        assert.equal(await page.locator('#toast').isVisible(), true, 'pointed at');
        await page.mouse.move(1, 1);
        await page.clock.runFor(TOAST_MILLISECONDS - 1000);
        assert.equal(await page.locator('#toast').isVisible(), true, 'just left');
        await page.clock.runFor(1000);
        assert.equal(await page.locator('#toast').isVisible(), false, 'its time is up');
        // A reminder rebuild that failed after a sign-in; the keyboard in
        // the toast holds it too, and its button closes it.
        await page.evaluate(() => window.stub.event('notification', { message: 'Notifications are turned off for Marrowby.' }));
        assert.equal(await text(page, '#notification'), 'Notifications are turned off for Marrowby.');
        await page.focus('#toast-close');
        await page.clock.runFor(TOAST_MILLISECONDS + 1000);
        assert.equal(await page.locator('#toast').isVisible(), true, 'the keyboard in it');
        await page.keyboard.press('Enter');
        assert.equal(await page.locator('#toast').isVisible(), false);
        // A complete import lists its notes.
        await page.evaluate(() => window.stub.event('state', Object.assign(window.stub.state(),
          { migration: { status: 'complete', notes: ['Cached school data was preserved. Sign in once to reconnect; passwords and cookies were not imported.'] } })));
        assert.match(await text(page, '.banner.migration'), /was imported\.\s+Cached school data was preserved/);
        // A link the app refuses says so beside it.
        await page.evaluate(() => window.stub.event('notice', { id: 'n2', title: 'Bad', content: 'See http://user@evil.example/', type: 'error' }));
        await page.click('.banner.notice a.external');
        assert.equal(await shown(page, '.banner.notice .inline-error:not([hidden])'), 'This link is not allowed.');
      });
    });
  });

  describe('keyboard, languages, themes and narrow windows', { concurrency: 2 }, () => {
    test('the sections are reached with the keyboard, and every control has a name', async () => {
      await withPage({ stub: { signedIn: true } }, async (page) => {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-link');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'nav-today');
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'nav-attendance');
        await page.keyboard.press('End');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'nav-settings');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => document.activeElement.id === 'h-settings');
        assert.equal(await page.getAttribute('#nav-settings', 'aria-current'), 'page');
        // Every form control and button has an accessible name.
        for (const panel of ['today', 'schedule', 'attendance', 'courses', 'todos', 'translate', 'campus', 'vpn', 'updates', 'assistant', 'account', 'settings']) {
          await go(page, panel);
          const unnamed = await page.evaluate(() => Array.from(document.querySelectorAll('main :is(button, input, select, textarea)'))
            .filter((e) => e.offsetParent !== null)
            .filter((e) => !(e.getAttribute('aria-label') || e.labels?.length || (e.tagName === 'BUTTON' && e.textContent.trim())))
            .map((e) => e.outerHTML.slice(0, 80)));
          assert.deepEqual(unnamed, [], panel);
        }
      });
    });

    for (const locale of ['en-US', 'zh-CN']) {
      for (const colorScheme of ['light', 'dark']) {
        test('every panel in ' + colorScheme + ' ' + locale + ', with no untranslated text; screenshots kept', async () => {
          await withPage({ locale, colorScheme, stub: { signedIn: true, sessionLive: true, connectMilliseconds: 100, store: { vpnSubscriptionURL: 'https://sub.example.org/s.yaml',
            todos: [{ id: 'a', title: locale === 'zh-CN' ? '完成化学实验报告' : 'Lab write-up', done: false, due: '2025-09-09' }] },
          notice: { id: 'n', title: locale === 'zh-CN' ? '周五图书馆闭馆' : 'Library closed on Friday', content: '', type: 'info' } } }, async (page) => {
            const tag = (locale === 'zh-CN' ? 'zh' : 'en') + '-' + colorScheme;
            assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), colorScheme);
            assert.equal(await page.evaluate(() => document.documentElement.lang), locale === 'zh-CN' ? 'zh-CN' : 'en');
            for (const panel of ['today', 'schedule', 'attendance', 'courses', 'todos', 'translate', 'campus', 'vpn', 'updates', 'assistant', 'account', 'settings']) {
              await go(page, panel);
              if (panel === 'courses') {
                await page.click('article.course[data-course="124000"] button[aria-expanded]');
                await page.locator('article.course[data-course="124000"] tbody tr').waitFor();
              }
              if (panel === 'vpn') {
                await page.locator('#panel-vpn .node').nth(2).waitFor();
                await page.click('#panel-vpn button:has-text("' + (locale === 'zh-CN' ? '连接' : 'Connect') + '")');
                await page.locator('#panel-vpn .pill.connected').waitFor();
              }
              // No string key shows in place of its text.
              const leftovers = await page.evaluate((keys) => {
                const known = new Set(keys);
                const found = [];
                const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
                while (walker.nextNode()) {
                  if (known.has(walker.currentNode.textContent.trim())) found.push(walker.currentNode.textContent.trim());
                }
                for (const e of document.querySelectorAll('[aria-label], [placeholder], [title]')) {
                  for (const a of ['aria-label', 'placeholder', 'title']) if (known.has(e.getAttribute(a))) found.push(e.getAttribute(a));
                }
                return found;
              }, STRING_KEYS);
              assert.deepEqual(leftovers, [], tag + ' ' + panel);
              if (['today', 'schedule', 'courses', 'vpn', 'settings'].includes(panel)) await screenshot(page, tag + '-' + panel);
            }
          });
        });
      }
    }

    for (const locale of ['en-US', 'zh-CN']) {
      const tag = locale === 'zh-CN' ? 'zh' : 'en';
      test('a section opens at its top after another was scrolled (' + locale + '); screenshot kept', async () => {
        await withPage({ locale, height: 520, stub: { signedIn: true, store: { vpnSubscriptionURL: 'https://sub.example.org/s.yaml' } } }, async (page) => {
          const scrollTop = () => page.evaluate(() => document.getElementById('main').scrollTop);
          // The wheel over the section, as a student scrolls it.
          const scrollDown = async () => {
            await page.mouse.move(700, 300);
            await page.mouse.wheel(0, 5000);
            await page.waitForFunction(() => document.getElementById('main').scrollTop > 200);
          };
          await go(page, 'vpn');
          await page.locator('#panel-vpn .node').nth(2).waitFor();
          await scrollDown();
          await go(page, 'settings');
          assert.equal(await scrollTop(), 0);
          const cut = await page.evaluate(() => document.getElementById('h-settings').getBoundingClientRect().top -
            document.getElementById('main').getBoundingClientRect().top);
          assert.ok(cut > 0, 'the heading shows whole (' + cut + ')');
          await screenshot(page, tag + '-settings-after-scrolled-vpn');
          // Scrolled there too, and back: the section before starts at its top as well.
          await scrollDown();
          await go(page, 'vpn');
          assert.equal(await scrollTop(), 0);
        });
      });

      test('a language switch draws the date and time fields and texts again at once (from ' + locale + '); screenshots kept', async () => {
        const display = { tuningEnabled: true, tunedTime: '2026-12-18T12:30:00+08:00' };
        // Tall enough to show the banner and the display time's field together.
        await withPage({ locale, height: 1000, stub: { store: display } }, async (page) => {
          const other = tag === 'zh' ? 'en' : 'zh';
          const banner = { en: 'Showing the day as at Dec 18, 2026, 12:30 PM.', zh: '正在按 2026年12月18日 12:30 显示。' };
          await go(page, 'todos');
          await page.fill('#panel-todos form input[type="date"]', '2026-12-17');
          await go(page, 'settings');
          const displayTime = page.locator('#panel-settings input[type="datetime-local"]');
          assert.equal(await text(page, '.banner.display-time .banner-body'), banner[tag]);
          await page.selectOption('#panel-settings select >> nth=0', other);
          await page.waitForFunction((lang) => document.documentElement.lang === lang, other === 'zh' ? 'zh-CN' : 'en');
          // No later event is needed: the page drew them when it switched.
          assert.equal(await text(page, '.banner.display-time .banner-body'), banner[other]);
          assert.equal(await displayTime.inputValue(), '2026-12-18T12:30');
          assert.equal(await displayTime.isEnabled(), true);
          // Chromium lays its date fields out in the browser's language,
          // whatever the page's; the window test shows WebKit's follow it.
          await screenshot(page, 'date-fields-switched-to-' + other);
          await go(page, 'todos');
          assert.equal(await page.inputValue('#panel-todos form input[type="date"]'), '2026-12-17');
          assert.equal(await page.getAttribute('#panel-todos form input[type="date"]', 'type'), 'date');
        });
      });
    }

    test('emoji draw in colour from the emoji font, which the font stack names after the text', async () => {
      await withPage({ stub: { store: { todos: [{ id: 'a', title: 'Essay 1 😀 📚 2', done: false }] } } }, async (page, opened) => {
        const families = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
        assert.deepEqual(families.split(',').map((f) => f.trim()), ['sans-serif', '"Noto Color Emoji"']);
        // The fonts the engine drew the title with: the two emoji (😀 is in
        // DejaVu Sans too, in black and white) from the emoji font, and the
        // letters, digits and spaces between them from the text font.
        await go(page, 'todos');
        const cdp = await opened.context.newCDPSession(page);
        const { root } = await cdp.send('DOM.getDocument');
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#panel-todos .todo-title' });
        await cdp.send('CSS.enable');
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        const counts = Object.fromEntries(fonts.map((f) => [f.familyName, f.glyphCount]));
        assert.equal(counts['Noto Color Emoji'], 2, JSON.stringify(fonts));
        assert.equal(fonts.filter((f) => f.familyName !== 'Noto Color Emoji').reduce((n, f) => n + f.glyphCount, 0), 11,
          JSON.stringify(fonts));
      });
    });

    // Texts from the portal and the subscription with no place to break:
    // the fake portal's course name (1999 letters and an emoji, read by the
    // page's parser from home_long_name.html) as every course, class,
    // teacher, attendance record and assignment, a to-do as long, and a node
    // of 200 letters on a server of 200.
    const portalPage = (name) => readFileSync(path.join(sourceDir, 'tests/peers/school/pages', name), 'utf8');
    async function unbrokenTexts() {
      let snapshot;
      await withPage({}, async (page) => {
        snapshot = await page.evaluate((pages) => window.schoolParser('snapshot', pages), {
          week: portalPage('myschedule.html'), matrix: portalPage('myschedulematrix.html'),
          home: portalPage('home_long_name.html'), attendance: portalPage('attendance.html'),
        });
      });
      const [course] = snapshot.courses;
      const long = course.name;
      assert.equal(long.length, 1999);
      const classes = ['08', '09', '10'].map((day, i) => ({ id: 'c' + i, title: long, courseId: course.id, room: long, teacher: long,
        start: '2025-09-' + day + 'T09:30:00+08:00', end: '2025-09-' + day + 'T10:20:00+08:00' }));
      const attendance = snapshot.attendance.map((r) => Object.assign({}, r, { course: long, status: long }));
      const assignment = { id: 'a1', title: long, due: '2025-09-10', score: 27, total: 30, grade: long, late: true,
        missing: false, exempt: false, incomplete: false, percent: 90 };
      return {
        signedIn: true, sessionLive: true, connectMilliseconds: 0,
        nodes: [{ id: 'long', name: 'n'.repeat(200), type: 'ss', server: 's'.repeat(200), port: 8388 }],
        details: { [course.id]: [assignment] },
        store: {
          snapshot: Object.assign({}, snapshot, { courses: [Object.assign({}, course, { teacher: long, room: long })],
            schedule: classes, attendance, assignments: [], student: long }),
          todos: [{ id: 't', title: long, done: false, due: '2025-09-09' }],
          vpnSubscriptionURL: 'https://sub.example.org/s.yaml',
        },
      };
    }
    // The stub's week in the fake portal's course names ("English 10 &
    // Composition", "Algebra II", ...), whose words stay whole in the week
    // grid; and the same week with a class on its Saturday (a make-up day),
    // whose six days need more width side by side.
    const portalWeek = async () => ({ signedIn: true });
    async function saturdayWeek() {
      let snapshot;
      await withPage({ stub: { signedIn: true } }, async (page) => {
        snapshot = (await page.evaluate(() => window.ZELL.native('app.state'))).snapshot;
      });
      const monday = snapshot.schedule.find((c) => c.start.startsWith('2025-09-08'));
      snapshot.schedule.push(Object.assign({}, monday, { id: 'saturday', start: monday.start.replace('09-08', '09-13'),
        end: monday.end.replace('09-08', '09-13') }));
      return { signedIn: true, store: { snapshot } };
    }
    const fitting = [
      { name: 'at 520 pixels wide', width: 520, tag: 'narrow-520', stub: portalWeek },
      { name: 'at 560 pixels wide', width: 560, tag: 'narrow-560', stub: portalWeek },
      { name: 'at 560 pixels wide in Chinese', width: 560, locale: 'zh-CN', tag: 'narrow-560-zh', stub: portalWeek },
      { name: 'at 900 pixels wide', width: 900, tag: 'narrow-900', stub: portalWeek },
      { name: 'at 900 pixels wide in Chinese', width: 900, locale: 'zh-CN', tag: 'narrow-900-zh', stub: portalWeek },
      { name: 'with a Saturday class, 1100 pixels wide', width: 1100, tag: 'saturday-1100', stub: saturdayWeek },
      { name: 'with unbroken portal and subscription texts, 520 pixels wide', width: 520, tag: 'unbroken-520', stub: unbrokenTexts },
      { name: 'with unbroken portal and subscription texts, full width', width: 1180, tag: 'unbroken-1180', stub: unbrokenTexts },
    ];
    for (const row of fitting) {
      const unbroken = row.stub === unbrokenTexts;
      test(row.name + ', every panel fits without sideways scrolling', async () => {
        await withPage({ width: row.width, height: 780, locale: row.locale, stub: await row.stub() }, async (page) => {
          for (const panel of ['today', 'schedule', 'attendance', 'courses', 'todos', 'translate', 'campus', 'vpn', 'updates', 'assistant', 'account', 'settings']) {
            await go(page, panel);
            if (panel === 'courses' && unbroken) {
              await page.click('article.course button[aria-expanded]');
              await page.locator('article.course tbody tr').waitFor();
            }
            if (panel === 'vpn' && unbroken) {
              await page.locator('#panel-vpn .node').waitFor();
              await page.click('#panel-vpn button:has-text("Connect")');
              await page.locator('#panel-vpn .pill.connected').waitFor();
            }
            const overflow = await page.evaluate(() => {
              const main = document.getElementById('main');
              // A box of the section that scrolls sideways (a table's frame).
              const scrolling = Array.from(main.querySelectorAll('*')).filter((e) =>
                ['auto', 'scroll'].includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth)
                .map((e) => e.className || e.tagName);
              return { page: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth, scrolling };
            });
            assert.ok(overflow.page <= row.width && overflow.main <= 0 && overflow.scrolling.length === 0,
              panel + ' overflows: ' + JSON.stringify(overflow));
            if (panel === 'schedule' && !unbroken) {
              // Each word of a class (course, times, room, teacher) on one
              // line: its boxes all overlap the first one's line.
              const split = await page.evaluate(() => {
                const found = [];
                for (const span of document.querySelectorAll('#panel-schedule :is(.class-title, .class-meta)')) {
                  const node = span.firstChild;
                  for (const word of node.data.matchAll(/\S+/g)) {
                    const range = document.createRange();
                    range.setStart(node, word.index);
                    range.setEnd(node, word.index + word[0].length);
                    const [first, ...rest] = Array.from(range.getClientRects());
                    if (rest.some((box) => box.top >= first.bottom || box.bottom <= first.top)) found.push(word[0]);
                  }
                }
                return Array.from(new Set(found));
              });
              assert.ok(await page.locator('#panel-schedule .class-title').count() > 0, 'the week shows');
              assert.deepEqual(split, [], 'words split across lines in the week grid');
            }
            if (panel === 'today' || panel === 'schedule' || (unbroken && ['courses', 'vpn'].includes(panel))) {
              await screenshot(page, row.tag + '-' + panel);
            }
          }
        });
      });
    }
  });
});
