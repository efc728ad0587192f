// The school portal's page parser. Injected into the interface's main frame
// at document start; the native side calls window.schoolParser(kind, data)
// with the kinds "fields", "snapshot" and "details".
//
// Portal pages are outside input running next to the privileged bridge, so
// they are read only through DOMParser documents, which run no scripts and
// load nothing. Nothing here inserts portal HTML into the live document,
// evaluates text or calls the bridge. The same input always gives the same
// output; the only use of the clock is the local time zone offset of a date.
(function () {
  'use strict';

  // Bounds on what one answer may hold, so the stored snapshot stays far
  // below the state file's limit.
  const MAX_COURSES = 500;
  const MAX_SCHEDULE_ITEMS = 5000;
  const MAX_ASSIGNMENTS = 5000;
  const MAX_ATTENDANCE_ROWS = 2000;
  const MAX_TEXT = 2000;
  const MAX_SNAPSHOT_CHARS = 2 * 1024 * 1024;

  const SCORES_PATH = '/guardian/scores.html';

  function fail(message) {
    throw new Error(message);
  }

  function parseHtml(html) {
    if (typeof html !== 'string') fail('The school page could not be parsed.');
    return new DOMParser().parseFromString(html, 'text/html');
  }

  // Visible text with runs of white space folded to one blank, bounded.
  function text(node) {
    if (!node) return '';
    const value = (node.textContent || '').replace(/[\s\u00a0]+/g, ' ').trim();
    return value.length > MAX_TEXT ? value.slice(0, MAX_TEXT) : value;
  }

  function bounded(value) {
    const s = String(value);
    return s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) : s;
  }

  // ---- Sign-in form ------------------------------------------------------

  // The portal's sign-in form: a form with an "account" input; else one with
  // the password input "pw" or the portal's sign-in action.
  function signInForm(page) {
    const forms = Array.from(page.querySelectorAll('form'));
    return (
      forms.find((f) => f.querySelector('input[name="account"]')) ||
      forms.find((f) => f.querySelector('input[name="pw"]')) ||
      forms.find((f) => /(^|\/)guardian\/home\.html(\?|$)/i.test(f.getAttribute('action') || '')) ||
      null
    );
  }

  function showsSignInFailure(page) {
    const feedback = page.querySelectorAll('.feedback-alert, .feedback-error, #feedback-alert');
    return Array.from(feedback).some((n) => /invalid\s+(username|user name)\s+or\s+password/i.test(text(n)));
  }

  const SKIPPED_TYPES = new Set(['submit', 'button', 'image', 'reset', 'file']);

  // Every named input of the form that a browser would submit; the first
  // input of a name wins.
  function formFields(form) {
    const values = {};
    for (const input of form.querySelectorAll('input[name]')) {
      const name = input.getAttribute('name');
      if (!name || Object.prototype.hasOwnProperty.call(values, name)) continue;
      const type = (input.getAttribute('type') || 'text').toLowerCase();
      if (SKIPPED_TYPES.has(type)) continue;
      if ((type === 'checkbox' || type === 'radio') && !input.hasAttribute('checked')) continue;
      values[name] = input.getAttribute('value') || '';
    }
    return values;
  }

  function isSignInPage(page) {
    return signInForm(page) !== null || showsSignInFailure(page);
  }

  function fields(data) {
    const page = parseHtml(data && data.html);
    const form = signInForm(page);
    if (!form) return { signIn: showsSignInFailure(page), fields: {} };
    return { signIn: true, fields: formFields(form) };
  }

  // ---- Snapshot ----------------------------------------------------------

  function pageOf(data, key, what) {
    const page = parseHtml(data[key]);
    if (isSignInPage(page)) fail('The school session ended before the ' + what + ' could be read. Sign in again.');
    return page;
  }

  // "8:05 AM" -> minutes after midnight, or null.
  function minutesOf(value) {
    const m = /^\s*(\d{1,2}):(\d{2})\s*([AaPp][Mm])?\s*$/.exec(value || '');
    if (!m) return null;
    let hours = Number(m[1]);
    const minutes = Number(m[2]);
    if (minutes > 59) return null;
    if (m[3]) {
      if (hours < 1 || hours > 12) return null;
      hours = (hours % 12) + (/p/i.test(m[3]) ? 12 : 0);
    } else if (hours > 23) {
      return null;
    }
    return hours * 60 + minutes;
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // "2025-09-08" and minutes -> RFC 3339 local time with its offset at that
  // moment, e.g. "2025-09-08T08:00:00+08:00". null when invalid.
  function localInstant(date, minutes) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
    if (!m || minutes === null) return null;
    const local = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Math.floor(minutes / 60), minutes % 60);
    if (isNaN(local.getTime())) return null;
    const offset = -local.getTimezoneOffset();
    const sign = offset < 0 ? '-' : '+';
    const abs = Math.abs(offset);
    return (
      local.getFullYear() + '-' + two(local.getMonth() + 1) + '-' + two(local.getDate()) +
      'T' + two(local.getHours()) + ':' + two(local.getMinutes()) + ':00' +
      sign + two(Math.floor(abs / 60)) + ':' + two(abs % 60)
    );
  }

  // "MM/DD/YYYY" -> "YYYY-MM-DD", or "".
  function isoDate(value) {
    const m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec((value || '').trim());
    return m ? m[3] + '-' + two(Number(m[1])) + '-' + two(Number(m[2])) : '';
  }

  function withoutPrefix(value, prefix) {
    return value.toLowerCase().startsWith(prefix.toLowerCase()) ? value.slice(prefix.length).trim() : value;
  }

  // The courses of the home page's grades table, with the current term's
  // grade and scores page.
  function courses(home) {
    const table = home.querySelector('table#tblgrades, table.linkDescList.grid');
    if (!table) fail('The school home page was not recognised.');
    const list = [];
    for (const row of table.querySelectorAll('tr[id^="ccid_"]')) {
      if (list.length >= MAX_COURSES) break;
      const id = row.id.slice('ccid_'.length);
      if (!/^\d+$/.test(id)) continue;
      const cells = Array.from(row.children);
      const nameCell = cells.find((c) => c.getAttribute('align') === 'left');
      if (!nameCell) continue;
      const course = { id: bounded(id), name: '' };
      const firstText = Array.from(nameCell.childNodes).find((n) => n.nodeType === 3 && n.textContent.trim());
      course.name = text(firstText);
      const mail = nameCell.querySelector('a[href^="mailto:"]');
      if (mail) course.teacher = withoutPrefix(text(mail), 'Email ');
      const room = /Rm:\s*(.+)$/.exec(text(nameCell));
      if (room) course.room = bounded(room[1].trim());
      if (cells.length > 0) course.expression = text(cells[0]);
      // Grade links after the course cell, one per term; the last graded
      // term is the current one, else the first term with a page.
      const links = [];
      for (const cell of cells.slice(cells.indexOf(nameCell) + 1)) {
        const a = cell.querySelector('a[href*="scores.html"]');
        if (a) links.push(a);
      }
      const graded = links.filter((a) => !/^\[\s*i\s*\]$/.test(text(a)));
      const chosen = graded.length ? graded[graded.length - 1] : links[0];
      if (chosen) {
        const href = chosen.getAttribute('href') || '';
        const query = href.indexOf('?') >= 0 ? href.slice(href.indexOf('?')) : '';
        course.detailsPath = bounded(SCORES_PATH + query);
        const term = /[?&]fg=([^&]*)/.exec(query);
        if (term) course.term = bounded(decodeURIComponent(term[1]));
        if (graded.length) {
          const parts = Array.from(chosen.childNodes).map((n) => text(n)).filter((s) => s);
          if (parts[0]) course.grade = bounded(parts[0]);
          if (parts[1] && /^\d+(\.\d+)?$/.test(parts[1])) course.percent = Number(parts[1]);
        }
      }
      list.push(course);
    }
    return list;
  }

  function schedule(week) {
    const table = week.querySelector('table#tableStudentSchedule');
    if (!table) fail('The school schedule page was not recognised.');
    const dates = Array.from(table.querySelectorAll('thead th')).map((th) => th.getAttribute('data-date') || '');
    const items = [];
    for (const row of table.querySelectorAll('tbody tr')) {
      const cells = Array.from(row.children);
      cells.forEach((cell, column) => {
        const date = dates[column];
        if (!date) return;
        for (const block of cell.querySelectorAll('.scheduleClass')) {
          if (items.length >= MAX_SCHEDULE_ITEMS) return;
          const startMinutes = minutesOf(block.getAttribute('data-start'));
          const start = localInstant(date, startMinutes);
          const end = localInstant(date, minutesOf(block.getAttribute('data-end')));
          if (!start || !end) continue;
          const section = block.getAttribute('data-sectionid') || '';
          const item = {
            id: bounded(section + '-' + date + '-' + two(Math.floor(startMinutes / 60)) + two(startMinutes % 60)),
            title: text(block.querySelector('.course')),
            start: start,
            end: end,
            room: withoutPrefix(text(block.querySelector('.room')), 'Rm:'),
            teacher: text(block.querySelector('.teacher')),
          };
          if (section) item.courseId = bounded(section);
          items.push(item);
        }
      });
    }
    items.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return items;
  }

  // The matrix confirms the schedule structure and fills in rooms and
  // teachers the home page did not show.
  function matrixDetails(matrix) {
    const table = matrix.querySelector('table#tableMatrix');
    if (!table) fail('The school schedule matrix was not recognised.');
    const bySection = {};
    for (const cell of table.querySelectorAll('td.matrixCell[data-sectionid]')) {
      const id = cell.getAttribute('data-sectionid');
      if (Object.prototype.hasOwnProperty.call(bySection, id)) continue;
      const lines = [];
      let current = '';
      for (const node of cell.childNodes) {
        if (node.nodeName === 'BR') {
          lines.push(current.trim());
          current = '';
        } else {
          current += node.textContent;
        }
      }
      lines.push(current.trim());
      bySection[id] = { name: bounded(lines[0] || ''), teacher: bounded(lines[1] || ''),
        room: bounded(withoutPrefix(lines[2] || '', 'Rm:')) };
    }
    return bySection;
  }

  function attendance(page) {
    if (!page) return [];
    const table = page.querySelector('table#attendance');
    if (!table) return [];
    const dates = Array.from(table.querySelectorAll('thead th')).map((th) => th.getAttribute('data-date') || '');
    const rows = [];
    for (const row of table.querySelectorAll('tbody tr[data-sectionid]')) {
      const section = row.getAttribute('data-sectionid');
      const course = text(row.querySelector('.course'));
      Array.from(row.children).forEach((cell, column) => {
        if (rows.length >= MAX_ATTENDANCE_ROWS || !dates[column] || !cell.classList.contains('att')) return;
        const code = text(cell);
        if (!code || code === '.') return;
        rows.push({
          id: bounded(section + '-' + dates[column]),
          courseId: bounded(section),
          course: course,
          date: dates[column],
          code: bounded(code),
          status: bounded(cell.getAttribute('title') || code),
        });
      });
    }
    return rows;
  }

  function snapshot(data) {
    if (!data || typeof data !== 'object') fail('The school page could not be parsed.');
    const week = pageOf(data, 'week', 'schedule');
    const matrix = pageOf(data, 'matrix', 'schedule matrix');
    const home = pageOf(data, 'home', 'grades');
    const attendancePage = typeof data.attendance === 'string' && data.attendance !== ''
      ? parseHtml(data.attendance) : null;

    const extra = matrixDetails(matrix);
    const list = courses(home);
    for (const course of list) {
      const more = extra[course.id];
      if (!more) continue;
      if (!course.teacher && more.teacher) course.teacher = more.teacher;
      if (!course.room && more.room) course.room = more.room;
    }
    const result = {
      courses: list,
      schedule: schedule(week),
      attendance: attendancePage && !isSignInPage(attendancePage) ? attendance(attendancePage) : [],
    };
    const student = text(home.querySelector('#firstlast') || home.querySelector('#userName span'));
    if (student) result.student = student;
    if (JSON.stringify(result).length > MAX_SNAPSHOT_CHARS) fail('The school data is too large to keep.');
    return result;
  }

  // ---- Course details ----------------------------------------------------

  // "MM/DD/YYYY" -> "YYYY-M-D", the date form of the lookup service.
  function lookupDate(value) {
    const m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec((value || '').trim());
    return m ? m[3] + '-' + Number(m[1]) + '-' + Number(m[2]) : null;
  }

  // The assignment lookup of the scores page, or null when the page has none.
  function lookupOf(page) {
    const wrapper = page.querySelector('[data-sectionid][data-studentid]');
    if (!wrapper) return null;
    const section = wrapper.getAttribute('data-sectionid');
    const student = wrapper.getAttribute('data-studentid');
    const start = lookupDate(wrapper.getAttribute('data-begindate'));
    const end = lookupDate(wrapper.getAttribute('data-enddate'));
    if (!/^\d{1,15}$/.test(section) || !/^\d{1,15}$/.test(student) || !start || !end) return null;
    const lookup = { section_ids: [Number(section)], student_ids: [Number(student)], start_date: start, end_date: end };
    const store = (wrapper.getAttribute('data-storecode') || '').trim();
    if (store) lookup.store_codes = [bounded(store)];
    return lookup;
  }

  function flag(value) {
    return value === true || value === 1 || value === '1' || value === 'true';
  }

  function numberOrNull(value) {
    if (typeof value === 'number' && isFinite(value)) return value;
    if (typeof value === 'string' && /^-?\d+(\.\d+)?$/.test(value.trim())) return Number(value);
    return null;
  }

  // One assignment of the lookup service's reply, or null.
  function fromLookup(entry) {
    if (!entry || typeof entry !== 'object') return null;
    const sections = Array.isArray(entry._assignmentsections) ? entry._assignmentsections : [];
    const section = sections.find((s) => s && typeof s === 'object') || {};
    const scores = Array.isArray(section._assignmentscores) ? section._assignmentscores : [];
    const score = scores.find((s) => s && typeof s === 'object') || {};
    const id = entry._id !== undefined ? entry._id : section.assignmentsectionid;
    if (id === undefined || id === null) return null;
    const assignment = {
      id: bounded(id),
      title: bounded(typeof section.name === 'string' ? section.name : ''),
      due: typeof section.duedate === 'string' ? bounded(section.duedate) : '',
      score: numberOrNull(score.scorepoints),
      total: numberOrNull(section.totalpointvalue),
      grade: typeof score.scorelettergrade === 'string' ? bounded(score.scorelettergrade) : '',
      late: flag(score.islate),
      missing: flag(score.ismissing),
      exempt: flag(score.isexempt),
      incomplete: flag(score.isincomplete),
    };
    const percent = numberOrNull(score.scorepercent);
    if (percent !== null) assignment.percent = percent;
    return assignment;
  }

  // Assignments of an older scores page that lists them in a table.
  function fromTable(page) {
    const list = [];
    for (const row of page.querySelectorAll('table#legacyAssignments tr[data-assignmentid]')) {
      if (list.length >= MAX_ASSIGNMENTS) break;
      const cells = Array.from(row.children).map((c) => text(c));
      const points = /^(--|[\d.]+)\s*\/\s*([\d.]+)$/.exec(cells[4] || '');
      const flags = row.children[3];
      list.push({
        id: bounded(row.getAttribute('data-assignmentid')),
        title: cells[2] || '',
        due: isoDate(cells[0]),
        score: points && points[1] !== '--' ? Number(points[1]) : null,
        total: points ? Number(points[2]) : null,
        grade: cells[6] || '',
        late: !!(flags && flags.querySelector('.ps-icon-late')),
        missing: !!(flags && flags.querySelector('.ps-icon-missing')),
        exempt: !!(flags && flags.querySelector('.ps-icon-exempt')),
        incomplete: !!(flags && flags.querySelector('.ps-icon-incomplete')),
      });
    }
    return list;
  }

  function details(data) {
    if (!data || typeof data !== 'object') fail('The school page could not be parsed.');
    const page = parseHtml(data.html);
    if (isSignInPage(page)) fail('The school session ended before the course could be read. Sign in again.');
    const lookup = lookupOf(page);
    if (lookup) {
      // The first call and a call with an empty reply look alike: with a
      // lookup the assignments come only from the service's reply.
      const reply = Array.isArray(data.assignments) ? data.assignments : [];
      const assignments = [];
      for (const entry of reply) {
        if (assignments.length >= MAX_ASSIGNMENTS) break;
        const a = fromLookup(entry);
        if (a) assignments.push(a);
      }
      return { lookup: lookup, assignments: assignments };
    }
    if (!page.querySelector('table#legacyAssignments')) fail('The course page was not recognised.');
    return { assignments: fromTable(page) };
  }

  const parsers = { fields: fields, snapshot: snapshot, details: details };

  Object.defineProperty(window, 'schoolParser', {
    value: function schoolParser(kind, data) {
      if (typeof kind !== 'string' || !Object.prototype.hasOwnProperty.call(parsers, kind)) {
        fail('Unknown parser kind: ' + String(kind).slice(0, 40));
      }
      return parsers[kind](data);
    },
    writable: false,
    configurable: false,
  });
})();
