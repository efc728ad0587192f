// school-parser.js on the fake portal's pages, in jsdom's DOMParser.
// Run with TZ fixed (the CMake test sets TZ=Asia/Shanghai) so local times
// come out with a known offset.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const top = here('../../../');
const parserSource = readFileSync(top + 'resources/web/school-parser.js', 'utf8');
const page = (name, vars = {}) => {
  let html = readFileSync(top + 'tests/peers/school/pages/' + name, 'utf8');
  for (const [k, v] of Object.entries(vars)) html = html.replaceAll('{{' + k + '}}', v);
  return html;
};

// A fresh window with the parser injected, as the web host does.
function parserWindow() {
  const dom = new JSDOM('<!DOCTYPE html><html><body><p id="live">interface</p></body></html>', {
    runScripts: 'outside-only',
  });
  dom.window.eval(parserSource);
  return dom.window;
}
const parse = (kind, data) => {
  const window = parserWindow();
  // Data crosses the bridge as JSON, and the answer goes back as JSON.
  const result = window.schoolParser(kind, window.JSON.parse(JSON.stringify(data)));
  return JSON.parse(JSON.stringify(result));
};

const login = page('login.html', { pstoken: 'tok&amp;en', contextData: 'ctx' });
const portal = {
  week: page('myschedule.html'),
  matrix: page('myschedulematrix.html'),
  home: page('home.html'),
  attendance: page('attendance.html'),
};
// The same portal's pages in the markup that real portals serve.
const real = {
  week: page('myschedule_portal.html'),
  matrix: page('myschedulematrix_portal.html'),
  home: page('home_portal.html'),
  attendance: page('attendance_portal.html'),
};

test('fields: the start-up check form and the portal form are sign-in forms', () => {
  const check = parse('fields', {
    html: "<form><input name='account'><input type='hidden' name='serviceTicket' value='local-check'></form>",
  });
  assert.equal(check.signIn, true);
  assert.deepEqual(check.fields, { account: '', serviceTicket: 'local-check' });

  const portalForm = parse('fields', { html: login });
  assert.equal(portalForm.signIn, true);
  assert.deepEqual(portalForm.fields, {
    pstoken: 'tok&en', contextData: 'ctx', dbpw: '', translator_username: '', translator_password: '',
    translator_ldappassword: '', returnUrl: '', serviceName: 'PS Parent Portal', serviceTicket: '',
    pcasServerUrl: '/', credentialType: 'User Id and Password Credential', ldappassword: '',
    request_locale: 'en_US', account: '', pw: '', translatorpw: '', lang: 'en',
  });
});

test('fields: which pages count as the sign-in page', () => {
  const cases = [
    ['home page after sign-in', portal.home, false, {}],
    ['no form at all', '<p>Welcome</p>', false, {}],
    ['only the failure feedback', '<div class="feedback-alert">Invalid Username or Password!</div>', true, {}],
    ['password form without account', '<form><input type="password" name="pw" value="x"></form>', true, { pw: 'x' }],
    ['any password input', '<form action="/x"><input name="login"><input type="PASSWORD" name="secret"></form>',
      true, { login: '', secret: '' }],
    ['a student switcher posting to the home page',
      '<form id="switch_student_form" action="/guardian/home.html" method="post">' +
      '<input type="hidden" name="selected_student_id"></form>', false, {}],
    ['signed-in home page with its switcher, older layout', real.home, false, {}],
    ['signed-in home page with its switcher, newer layout', page('home_numbers.html'), false, {}],
    ['attendance page with its switcher', real.attendance, false, {}],
    ['first occurrence of a name wins', '<form><input name="account" value="a"><input name="account" value="b">' +
      '<input type="reset" name="r"><input type="file" name="f"><input type="checkbox" name="c" value="on"></form>',
      true, { account: 'a' }],
    ['other forms are not the sign-in form', '<form action="/search"><input name="q"></form>', false, {}],
  ];
  for (const [name, html, signIn, fields] of cases) {
    const r = parse('fields', { html });
    assert.equal(r.signIn, signIn, name);
    assert.deepEqual(r.fields, fields, name);
  }
});

test('snapshot: courses, schedule and attendance of the portal pages', () => {
  const s = parse('snapshot', portal);
  assert.equal('assignments' in s, false, 'assignments are left to the cached course loads');
  assert.equal(s.student, 'Student Test');
  assert.deepEqual(s.courses.map((c) => [c.id, c.name, c.teacher, c.room, c.grade, c.percent, c.term]), [
    ['123456', 'Algebra II', 'Smith, Jane', '204', 'A', 93, 'Q1'],
    ['123789', 'English 10 & Composition', 'Li, Wei', 'A-12', 'B+', 88.5, 'Q1'],
    ['124000', 'Homeroom', 'Room, Home', '101', undefined, undefined, undefined],
  ]);
  assert.equal(s.courses[0].detailsPath,
    '/guardian/scores.html?frn=004123456&begdate=08/25/2025&enddate=10/31/2025&fg=Q1&schoolid=1');
  assert.equal('detailsPath' in s.courses[2], false);

  assert.deepEqual(s.schedule.map((i) => [i.id, i.title, i.start, i.end, i.room, i.teacher]), [
    ['123456-2025-09-08-0800', 'Algebra II', '2025-09-08T08:00:00+08:00', '2025-09-08T08:50:00+08:00', '204',
      'Smith, Jane'],
    ['123789-2025-09-08-1255', 'English 10 & Composition', '2025-09-08T12:55:00+08:00',
      '2025-09-08T14:35:00+08:00', 'A-12', 'Li, Wei'],
    ['123789-2025-09-09-1255', 'English 10 & Composition', '2025-09-09T12:55:00+08:00',
      '2025-09-09T14:35:00+08:00', 'A-12', 'Li, Wei'],
    ['123456-2025-09-10-0800', 'Algebra II', '2025-09-10T08:00:00+08:00', '2025-09-10T08:50:00+08:00', '204',
      'Smith, Jane'],
  ]);
  assert.deepEqual(s.attendance.map((a) => [a.id, a.course, a.code, a.status]), [
    ['123456-2025-09-09', 'Algebra II', 'T', 'Tardy'],
    ['123789-2025-09-08', 'English 10 & Composition', 'AE', 'Absent Excused'],
  ]);
  // Same input, same output.
  assert.deepEqual(parse('snapshot', portal), s);
});

test('snapshot: the portal pages in real markup', () => {
  const s = parse('snapshot', real);
  assert.equal('unreadable' in s, false);
  assert.equal(s.student, 'Ana Quill');
  // The grades table has only the "grid" class; "--" is a term not yet
  // graded, so the current term is the last one with a grade.
  assert.deepEqual(s.courses.map((c) => [c.id, c.name, c.teacher, c.room, c.expression, c.grade, c.percent, c.term]), [
    ['5101', 'Chemistry Honors', 'Vance, Theo', '214', '1(A)', 'A-', undefined, 'Q1'],
    ['5102', 'World History', 'Osei, Kofi', 'B-3', '2(A)', 'B+', undefined, 'Q1'],
    ['5103', 'Advisory', 'Marsh, Lena', '101', 'HR(A-B)', undefined, undefined, 'Q1'],
  ]);
  assert.equal(s.courses[0].detailsPath,
    '/guardian/scores.html?frn=0045101&begdate=08/25/2025&enddate=10/31/2025&fg=Q1&schoolid=3');
  // One class per named cell; the lunch breaks are not classes.
  assert.deepEqual(s.schedule.map((i) => [i.id, i.title, i.start, i.end, i.room, i.teacher, i.courseId]), [
    ['5101-2025-09-08-0800', 'Chemistry Honors', '2025-09-08T08:00:00+08:00', '2025-09-08T08:50:00+08:00', '214',
      'Vance, Theo', '5101'],
    ['5102-2025-09-08-1255', 'World History', '2025-09-08T12:55:00+08:00', '2025-09-08T14:35:00+08:00', 'B-3',
      'Osei, Kofi', '5102'],
    ['5103-2025-09-09-0745', 'Advisory', '2025-09-09T07:45:00+08:00', '2025-09-09T07:55:00+08:00', '', 'Marsh, Lena',
      '5103'],
    ['5102-2025-09-09-1255', 'World History', '2025-09-09T12:55:00+08:00', '2025-09-09T14:35:00+08:00', 'B-3',
      'Osei, Kofi', '5102'],
    ['5101-2025-09-10-0800', 'Chemistry Honors', '2025-09-10T08:00:00+08:00', '2025-09-10T08:50:00+08:00', '214',
      'Vance, Theo', '5101'],
  ]);
  // Weeks without a year take it from the enrolment dates, across the new
  // year; blank, "-" and "." are not records; the legend names the codes.
  assert.deepEqual(s.attendance.map((a) => [a.id, a.courseId, a.course, a.date, a.code, a.status]), [
    ['5101-2025-09-09', '5101', 'Chemistry Honors', '2025-09-09', 'A', 'Absent'],
    ['5101-2025-09-16', '5101', 'Chemistry Honors', '2025-09-16', 'ME', 'Medical Appointment'],
    ['5102-2025-09-11', '5102', 'World History', '2025-09-11', 'T', 'Tardy'],
    ['5103-2026-01-06', '5103', 'Advisory', '2026-01-06', 'EA', 'Excused Absence'],
    ['5101-2026-01-06', '5101', 'Chemistry Honors', '2026-01-06', 'ZQ', 'ZQ'],
  ]);
});

test('snapshot: a grade link with a malformed escape keeps its term as written', () => {
  const cases = [
    ['an escape cut short', '%E0%A4%A', '%E0%A4%A'],
    ['not hexadecimal', '%ZZ', '%ZZ'],
    ['a lone surrogate', '%ED%A0%80', '%ED%A0%80'],
    ['a well-formed escape', 'Q%31', 'Q1'],
  ];
  for (const [name, fg, term] of cases) {
    const home = real.home.replace('fg=Q1&amp;schoolid=3">A-', 'fg=' + fg + '&amp;schoolid=3">A-');
    assert.notEqual(home, real.home, name);
    const s = parse('snapshot', { ...real, home });
    assert.equal('unreadable' in s, false, name);
    assert.deepEqual(s.courses.map((c) => [c.id, c.grade, c.term]),
      [['5101', 'A-', term], ['5102', 'B+', 'Q1'], ['5103', undefined, 'Q1']], name);
  }
});

test('snapshot: the course cell of newer portals, by its class, its alignment or the teacher\'s mail link', () => {
  const newer = page('home_text_start.html');
  const cases = [
    ['the text-start class', newer],
    ['the older alignment', newer.replaceAll('<td class="table-element-text-align-start">', '<td align="left">')],
    ['only the mail link', newer.replaceAll('<td class="table-element-text-align-start">', '<td>')],
  ];
  for (const [name, home] of cases) {
    assert.equal(home.includes('<td class="table-element-text-align-start">'), name === 'the text-start class', name);
    const s = parse('snapshot', { ...real, home });
    assert.equal('unreadable' in s, false, name);
    assert.equal(s.student, 'Cora Quill', name);
    assert.deepEqual(s.courses.map((c) => [c.id, c.name, c.teacher, c.room, c.expression, c.grade, c.percent, c.term]), [
      ['7301', 'Physics', 'Lund, Ada', '108', '1(A)', 'A', 94, 'Q1'],
      ['7302', 'Spanish II', 'Ortiz, Bo', 'C-2', '2(A)', 'B', 85, 'Q1'],
    ], name);
    assert.equal(s.courses[0].detailsPath,
      '/guardian/scores.html?frn=0047301&begdate=09/03/2025&enddate=11/07/2025&fg=Q1&schoolid=5', name);
  }

  // Course rows that give no course are unreadable, never "no courses";
  // a table without course rows is a student without courses.
  const unknown = newer.replaceAll('table-element-text-align-start', 'course-name').replace(/mailto:/g, 'teacher.html?');
  const unread = parse('snapshot', { ...real, home: unknown });
  assert.deepEqual(unread.unreadable, ['courses']);
  assert.deepEqual(unread.courses, []);
  assert.equal(unread.student, 'Cora Quill');
  assert.equal(unread.schedule.length, 5, 'the other sections are still read');
  const none = parse('snapshot', { ...real, home: newer.replace(/<tbody>[\s\S]*<\/tbody>/, '<tbody></tbody>') });
  assert.equal('unreadable' in none, false);
  assert.deepEqual(none.courses, []);
});

test('snapshot: matrix rooms and teachers fill in what the home page lacks, by section or by name', () => {
  const bare = (home) => home.replace(/&nbsp;<br>.*?Rm: [^<]*<\/td>/g, '</td>');
  const blocks = parse('snapshot', { ...portal, home: bare(portal.home) });
  assert.deepEqual(blocks.courses.map((c) => [c.teacher, c.room]),
    [['Smith, Jane', '204'], ['Li, Wei', 'A-12'], ['Room, Home', '101']]);
  const named = parse('snapshot', { ...real, home: bare(real.home) });
  assert.deepEqual(named.courses.map((c) => [c.teacher, c.room]),
    [['Vance, Theo', '214'], ['Osei, Kofi', 'B-3'], ['Marsh, Lena', '101']]);
});

test('snapshot: a bare number in a term cell is a percent', () => {
  const s = parse('snapshot', { ...real, home: page('home_numbers.html') });
  assert.equal(s.student, 'Ben Quill');
  assert.deepEqual(s.courses.map((c) => [c.id, c.name, c.teacher, c.grade, c.percent, c.term]), [
    ['6201', 'Geometry', 'Reyes, Ida', undefined, 89, 'S1'],
    ['6202', 'Biology', 'Brandt, Sol', undefined, 95, 'M3'],
  ]);
});

test('snapshot: a section that cannot be read is marked, never empty without a word', () => {
  const frame = (body) => '<div id="content-main">' + body + '</div>';
  const noYear = real.attendance.replace(/E: \S+ L: \S+/g, '');
  const wrongYear = real.attendance.replace('9/8-&rlm;9/12', '9/6-&rlm;9/10');
  const cases = [
    ['the schedule as a list without times', { ...real, week: page('myschedule_list.html') }, ['schedule']],
    ['a matrix of unknown markup', { ...real, matrix: frame('<table class="grid"></table>') }, ['matrix']],
    ['no attendance page', { ...real, attendance: '' }, ['attendance']],
    ['the attendance page asks to sign in', { ...real, attendance: login }, ['attendance']],
    ['attendance of unknown markup', { ...real, attendance: frame('<p>Attendance</p>') }, ['attendance']],
    ['attendance not a portal page', { ...real, attendance: '<p>Server error</p>' }, ['attendance']],
    ['attendance weeks with no year anywhere', { ...real, attendance: noYear }, ['attendance']],
    ['an attendance week that starts on a Saturday', { ...real, attendance: wrongYear }, ['attendance']],
    ['all three', { ...portal, week: frame(''), matrix: frame(''), attendance: '' },
      ['schedule', 'matrix', 'attendance']],
  ];
  for (const [name, data, unreadable] of cases) {
    const s = parse('snapshot', data);
    assert.deepEqual(s.unreadable, unreadable, name);
    for (const key of unreadable.filter((k) => k !== 'matrix')) assert.deepEqual(s[key], [], name);
    assert.equal(s.courses.length, 3, name);
  }
  // A grid whose rows have no dates takes the year of another row.
  const oneDated = real.attendance.replace(/E: \S+ L: \S+/g, '').replace('ADVISORY<br>Marsh, Lena 101<br>',
    'ADVISORY<br>Marsh, Lena 101<br>E: 08/25/2025 L: 06/12/2026');
  assert.deepEqual(parse('snapshot', { ...real, attendance: oneDated }).attendance.map((a) => a.date),
    ['2025-09-09', '2025-09-16', '2025-09-11', '2026-01-06', '2026-01-06']);
});

test('snapshot: an empty timetable is empty, an unrecognised or signed-out page throws', () => {
  const emptyWeek = '<table id="tableStudentSchedule"><thead><tr><th>Time</th></tr></thead><tbody></tbody></table>';
  assert.deepEqual(parse('snapshot', { ...portal, week: emptyWeek }).schedule, []);
  const cases = [
    ['week is the sign-in page', { ...portal, week: login }, /session ended/],
    ['matrix is the sign-in page', { ...portal, matrix: login }, /session ended/],
    ['week unrecognised', { ...portal, week: '<p>Maintenance</p>' }, /schedule page was not recognised/],
    ['matrix unrecognised', { ...portal, matrix: '<p>Maintenance</p>' }, /matrix was not recognised/],
    ['home unrecognised', { ...portal, home: '<p>Maintenance</p>' }, /home page was not recognised/],
    ['a page is not text', { ...portal, home: 5 }, /could not be parsed/],
  ];
  for (const [name, data, error] of cases) assert.throws(() => parse('snapshot', data), error, name);
});

// Every text of an answer, at any depth.
const textsOf = (value) => (typeof value === 'string' ? [value]
  : value && typeof value === 'object' ? Object.entries(value).flat().flatMap(textsOf) : []);

test('snapshot: page text is bounded at 2000 UTF-16 units, never inside a character', () => {
  const smile = '\u{1F600}';
  const cases = [
    ['letters', 'x'.repeat(5000), 'x'.repeat(2000)],
    ['an emoji across the bound', 'a'.repeat(1999) + smile + 'b', 'a'.repeat(1999)],
    ['an emoji ending at the bound', 'a'.repeat(1998) + smile + 'b', 'a'.repeat(1998) + smile],
  ];
  for (const [name, long, expected] of cases) {
    // A labelled text is cut with its label: "Email " + the teacher, "Rm: " + the room.
    const labelled = (label) => label + long.slice(label.length);
    const home = portal.home.replace('Algebra II&nbsp;', long + '&nbsp;').replace('Email Li, Wei', labelled('Email '));
    const week = portal.week.replaceAll('Rm: A-12', labelled('Rm: '));
    const s = parse('snapshot', { ...portal, home, week });
    assert.ok(s.courses[0].name === expected, name);
    assert.ok(s.courses[1].teacher === expected.slice('Email '.length), name + ': teacher');
    assert.ok(s.schedule.find((i) => i.courseId === '123789').room === expected.slice('Rm: '.length), name + ': room');
    for (const t of textsOf(s)) assert.ok(t.isWellFormed(), name + ': ' + t.slice(0, 20));
  }

  // A portal home page whose course is named by 1999 letters and an emoji:
  // the whole snapshot, the name cut before the emoji.
  const s = parse('snapshot', { ...portal, home: page('home_long_name.html') });
  assert.deepEqual(s.courses.map((c) => [c.name, c.teacher, c.grade, c.percent]),
    [['a'.repeat(1999), 'Room, Home', 'A', 95]]);
  assert.deepEqual([s.schedule.length, s.attendance.length, s.student], [4, 2, 'Student Test']);
  for (const t of textsOf(s)) assert.ok(t.isWellFormed(), t.slice(0, 20));
});

test('details: builds the lookup and reads assignments only from its reply', () => {
  // The scores directive names the variables of the page's data-ng-init; the
  // student is the record number of "studentFRN" after its table prefix.
  const html = page('scores.html', { sectionid: '123456', storecode: 'Q1' });
  const first = parse('details', { html, assignments: [] });
  assert.deepEqual(first, {
    lookup: { section_ids: [123456], student_ids: [7890], start_date: '2025-8-25', end_date: '2025-10-31' },
    assignments: [],
  });
  const unusable = [
    ['no data-ng-init', html.replace(/data-ng-init="[^"]*"/, '')],
    ['a reference to another table', html.replace("'0017890'", "'0047890'")],
    ['no section', page('scores.html', { sectionid: '', storecode: 'Q1' })],
  ];
  for (const [name, broken] of unusable) {
    assert.throws(() => parse('details', { html: broken, assignments: [] }), /not recognised/, name);
  }
  const reply = [
    { _id: 5001, _assignmentsections: [{ name: 'Worksheet 1.2', duedate: '2025-09-12', totalpointvalue: 10,
      _assignmentscores: [{ scorepoints: 9, scorepercent: 90, scorelettergrade: 'A-', islate: false,
        ismissing: false, isexempt: false, isincomplete: false }] }] },
    { _id: 5002, _assignmentsections: [{ name: 'Quiz', duedate: '2025-09-19', totalpointvalue: '20',
      _assignmentscores: [] }] },
    'not an object',
    { _assignmentsections: [] },
  ];
  const second = parse('details', { html, assignments: reply });
  assert.deepEqual(second.assignments, [
    { id: '5001', title: 'Worksheet 1.2', due: '2025-09-12', score: 9, total: 10, grade: 'A-', late: false,
      missing: false, exempt: false, incomplete: false, collected: false, percent: 90 },
    { id: '5002', title: 'Quiz', due: '2025-09-19', score: null, total: 20, grade: '', late: false,
      missing: false, exempt: false, incomplete: false, collected: false },
  ]);
  // The service's reply as real portals send it: a collected assignment has
  // no score yet, and says so.
  const portalReply = JSON.parse(readFileSync(top + 'tests/peers/school/pages/lookup_portal.json', 'utf8'));
  assert.deepEqual(parse('details', { html, assignments: portalReply }).assignments
    .map((a) => [a.id, a.title, a.score, a.total, a.percent, a.collected]), [
    ['880101', 'Lab 1: Density', 18, 20, 90, false],
    ['880102', 'Lab 2: Reactions', null, 20, undefined, true],
    ['880103', 'Unit Test', null, 50, undefined, false],
  ]);
});

test('details: the server-rendered scores table of older portals', () => {
  const r = parse('details', { html: page('scores_2015.html'), assignments: [] });
  assert.equal('lookup' in r, false);
  // The codes column is five wide, so the score is not in the fifth cell.
  assert.deepEqual(r.assignments.map((a) => [a.id, a.title, a.due, a.score, a.total, a.grade, a.late, a.missing,
    a.collected]), [
    ['2025-09-10-1', 'Map of the River Valleys', '2025-09-10', 18, 20, 'A-', false, false, false],
    ['2025-09-17-2', 'Trade & Empire', '2025-09-17', 84.5, 100, 'B', true, false, false],
    ['2025-09-24-3', 'Primary Sources 2', '2025-09-24', null, 20, '', false, false, true],
    ['2025-10-01-4', 'Unit 1 Quiz', '2025-10-01', 0, 30, 'F', false, true, false],
  ]);
});

test('details: a page without a lookup reads its assignments table', () => {
  const r = parse('details', { html: page('scores_legacy.html'), assignments: [] });
  assert.equal('lookup' in r, false);
  assert.deepEqual(r.assignments.map((a) => [a.id, a.title, a.due, a.score, a.total, a.late]), [
    ['5001', 'Worksheet 1.2', '2025-09-12', 9, 10, false],
    ['5002', 'Quiz: Linear & Quadratic', '2025-09-19', null, 20, true],
  ]);
  assert.throws(() => parse('details', { html: login, assignments: [] }), /session ended/);
  assert.throws(() => parse('details', { html: '<p>x</p>', assignments: [] }), /not recognised/);
});

test('unknown kinds throw, and portal markup never reaches the live document', () => {
  const window = parserWindow();
  assert.throws(() => window.schoolParser('bogus', {}), /Unknown parser kind: bogus/);
  assert.throws(() => window.schoolParser('k'.repeat(39) + '\u{1F600}', {}),
    (error) => error === 'Unknown parser kind: ' + 'k'.repeat(39), 'the kind is cut before the emoji');
  const hostile = '<img src=x onerror="window.hacked=1"><script>window.hacked=2</script>' + login;
  window.schoolParser('fields', { html: hostile });
  window.schoolParser('snapshot', { ...portal, home: portal.home + hostile.replace(/<form[\s\S]*<\/form>/, '') });
  assert.equal(window.hacked, undefined);
  assert.equal(window.document.body.innerHTML, '<p id="live">interface</p>');
  assert.throws(() => { 'use strict'; window.schoolParser = null; });
});

test('pages cut short anywhere give a snapshot or one of the parser sentences, never a script error', () => {
  const window = parserWindow();
  const sentences = /^The school (schedule page|schedule matrix|home page) was not recognised\.$|^The course page was not recognised\.$/;
  const tryParse = (kind, data, name) => {
    try {
      const r = window.schoolParser(kind, window.JSON.parse(JSON.stringify(data)));
      assert.equal(typeof r, 'object', name);
    } catch (error) {
      // A sentence of the parser's own is thrown as the bare text; a script
      // error would be an Error object.
      assert.equal(typeof error, 'string', name + ': ' + error);
      assert.match(error, sentences, name);
    }
  };
  for (const key of Object.keys(real)) {
    const html = real[key];
    for (let cut = 0; cut < html.length; cut += 211) tryParse('snapshot', { ...real, [key]: html.slice(0, cut) }, key + '@' + cut);
  }
  for (const name of ['scores.html', 'scores_2015.html']) {
    const html = page(name, { sectionid: '5101', storecode: 'Q1' });
    for (let cut = 0; cut < html.length; cut += 149) tryParse('details', { html: html.slice(0, cut), assignments: [] }, name + '@' + cut);
  }
});
