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

  // Fails the call with one of the parser's own sentences, which the app
  // shows the student as it stands. The sentence is thrown bare: the engine
  // reports a thrown string as the string alone, but an Error object as
  // "Error: " and its message, and the native side passes the report on
  // unchanged.
  function fail(message) {
    throw message;
  }

  function parseHtml(html) {
    if (typeof html !== 'string') fail('The school page could not be parsed.');
    return new DOMParser().parseFromString(html, 'text/html');
  }

  // The text's first `max` UTF-16 units, one fewer when the cut would fall
  // between the halves of a surrogate pair: a cut never leaves half a
  // character, which the app could only read as U+FFFD.
  function cut(value, max) {
    if (value.length <= max) return value;
    const last = value.charCodeAt(max - 1);
    return value.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
  }

  // Visible text with runs of white space folded to one blank, bounded.
  function text(node) {
    if (!node) return '';
    return cut((node.textContent || '').replace(/[\s\u00a0]+/g, ' ').trim(), MAX_TEXT);
  }

  function bounded(value) {
    return cut(String(value), MAX_TEXT);
  }

  // ---- Sign-in form ------------------------------------------------------

  // The portal's sign-in form: a form that asks for the account, the
  // password input "pw", or any password. Other forms of a signed-in page
  // (the student switcher posts to the home page too) are not.
  function signInForm(page) {
    const forms = Array.from(page.querySelectorAll('form'));
    return (
      forms.find((f) => f.querySelector('input[name="account"]')) ||
      forms.find((f) => f.querySelector('input[name="pw"], input[type="password" i]')) ||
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

  // Thrown inside a section reader when a signed-in portal page does not
  // hold markup the reader knows; the snapshot then marks that section.
  class Unreadable extends Error {}

  function pageOf(data, key, what) {
    const page = parseHtml(data[key]);
    if (isSignInPage(page)) fail('The school session ended before the ' + what + ' could be read. Sign in again.');
    return page;
  }

  // A page of the signed-in portal: it carries the portal's page frame.
  function isPortalPage(page) {
    return page.querySelector('#content-main, #btnLogout, #branding-powerschool') !== null;
  }

  // A portal page whose markup is unknown makes its section unreadable; any
  // other page is not what the portal should have answered at all.
  function notRecognised(page, message) {
    if (isPortalPage(page)) throw new Unreadable(message);
    fail(message);
  }

  const MERIDIEM = '[AaPp][Mm]|\u4e0a\u5348|\u4e0b\u5348';
  const CLOCK = new RegExp('^\\s*(\\d{1,2}):(\\d{2})\\s*(' + MERIDIEM + ')?\\s*$');
  const TIME_RANGE = new RegExp('(\\d{1,2}:\\d{2}\\s*(?:' + MERIDIEM + ')?)\\s*[-\u2013]\\s*(\\d{1,2}:\\d{2}\\s*(?:' +
    MERIDIEM + ')?)');

  // "8:05 AM" (or the portal's Chinese "08:05 上午") -> minutes after
  // midnight, or null.
  function minutesOf(value) {
    const m = CLOCK.exec(value || '');
    if (!m) return null;
    let hours = Number(m[1]);
    const minutes = Number(m[2]);
    if (minutes > 59) return null;
    if (m[3]) {
      if (hours < 1 || hours > 12) return null;
      hours = (hours % 12) + (/^(p|\u4e0b)/i.test(m[3]) ? 12 : 0);
    } else if (hours > 23) {
      return null;
    }
    return hours * 60 + minutes;
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // A calendar day that exists, as a local Date at midnight, or null.
  function calendarDay(year, month, day) {
    const date = new Date(year, month - 1, day);
    if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
    return date;
  }

  function dayText(date) {
    return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate());
  }

  // "2025-09-08" and minutes -> RFC 3339 local time with its offset at that
  // moment, e.g. "2025-09-08T08:00:00+08:00". null when invalid.
  function localInstant(date, minutes) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
    if (!m || minutes === null || !calendarDay(Number(m[1]), Number(m[2]), Number(m[3]))) return null;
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

  // The lines of a cell that the portal separates with <br>, each folded
  // and trimmed (empty lines kept, so positions hold).
  function linesOf(node) {
    const lines = [];
    let current = '';
    for (const child of node.childNodes) {
      if (child.nodeName === 'BR') {
        lines.push(current);
        current = '';
      } else {
        current += child.textContent;
      }
    }
    lines.push(current);
    return lines.map((line) => bounded(line.replace(/[\s\u00a0\u200e\u200f]+/g, ' ').trim()));
  }

  // Course names compare without case or spacing: the attendance page
  // writes them in capitals on some portals.
  function sameName(a, b) {
    const fold = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
    return fold(a) !== '' && fold(a) === fold(b);
  }

  // "--" stands for a term not yet graded and "[ i ]" for a term without a
  // grade; neither is a grade.
  function isGrade(value) {
    return value !== '' && value !== '--' && !/^\[\s*i\s*\]$/.test(value);
  }

  // The home page's grades table: found by its classes on most portals, by
  // its place in the quick lookup on older ones.
  function gradesTable(home) {
    const candidates = Array.from(home.querySelectorAll('table#tblgrades, table.linkDescList.grid, #quickLookup table'));
    return candidates.find((t) => t.querySelector('tr[id^="ccid_"]')) || candidates[0] || null;
  }

  // The cell of a course row that names the course: "align=left" on older
  // portals, the text-start class on newer ones, else the cell holding the
  // teacher's mail link.
  function courseCell(cells) {
    return (
      cells.find((c) => c.getAttribute('align') === 'left') ||
      cells.find((c) => c.classList.contains('table-element-text-align-start')) ||
      cells.find((c) => c.querySelector('a[href^="mailto:"]')) ||
      null
    );
  }

  // A query value with its percent escapes decoded, or as it stands when
  // they do not spell UTF-8: one odd link never costs the snapshot.
  function queryValue(raw) {
    try {
      return decodeURIComponent(raw);
    } catch (error) {
      if (!(error instanceof URIError)) throw error;
      return raw;
    }
  }

  // The courses of the home page's grades table, with the current term's
  // grade and scores page. Course rows of which none can be read make the
  // section unreadable, never an empty list.
  function courses(table) {
    const list = [];
    let rows = 0;
    for (const row of table.querySelectorAll('tr[id^="ccid_"]')) {
      if (list.length >= MAX_COURSES) break;
      const id = row.id.slice('ccid_'.length);
      if (!/^\d+$/.test(id)) continue;
      rows++;
      const cells = Array.from(row.children);
      const nameCell = courseCell(cells);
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
      const graded = links.filter((a) => isGrade(text(a)));
      const chosen = graded.length ? graded[graded.length - 1] : links[0];
      if (chosen) {
        const href = chosen.getAttribute('href') || '';
        const query = href.indexOf('?') >= 0 ? href.slice(href.indexOf('?')) : '';
        course.detailsPath = bounded(SCORES_PATH + query);
        const term = /[?&]fg=([^&]*)/.exec(query);
        if (term) course.term = bounded(queryValue(term[1]));
        if (graded.length) {
          // "A<br>93", "A" or a bare "85", which is a percent.
          const parts = Array.from(chosen.childNodes).map((n) => text(n)).filter((s) => s);
          const number = (s) => /^\d+(\.\d+)?$/.test(s || '');
          if (parts.length === 1 && number(parts[0])) {
            course.percent = Number(parts[0]);
          } else {
            if (parts[0]) course.grade = bounded(parts[0]);
            if (number(parts[1])) course.percent = Number(parts[1]);
          }
        }
      }
      list.push(course);
    }
    if (rows > 0 && list.length === 0) throw new Unreadable('The courses could not be read.');
    return list;
  }

  function scheduleItem(items, date, startMinutes, endMinutes, fields) {
    const start = localInstant(date, startMinutes);
    const end = localInstant(date, endMinutes);
    if (!start || !end || items.length >= MAX_SCHEDULE_ITEMS) return;
    const key = fields.courseId || fields.title;
    const item = {
      id: bounded(key + '-' + date + '-' + two(Math.floor(startMinutes / 60)) + two(startMinutes % 60)),
      title: fields.title,
      start: start,
      end: end,
      room: fields.room,
      teacher: fields.teacher,
    };
    if (fields.courseId) item.courseId = bounded(fields.courseId);
    items.push(item);
  }

  // The week as the portal renders it: "table#tableStudentSchedMatrix", one
  // cell per class named "attCell" and its date, holding the course, the
  // teacher, the room and the time range on lines of their own.
  function portalWeek(table, courseList, items) {
    for (const cell of table.querySelectorAll('td[name^="attCell"]')) {
      if (!/(^|\s)scheduleClass/.test(cell.getAttribute('class') || '')) continue;
      const day = /^attCell(\d{4})(\d{2})(\d{2})$/.exec(cell.getAttribute('name'));
      if (!day) continue;
      const lines = linesOf(cell);
      const at = lines.findIndex((line) => TIME_RANGE.test(line));
      if (at < 1 || !lines[0]) continue;
      const times = TIME_RANGE.exec(lines[at]);
      const course = courseList.find((c) => sameName(c.name, lines[0]));
      scheduleItem(items, day[1] + '-' + day[2] + '-' + day[3], minutesOf(times[1]), minutesOf(times[2]), {
        title: lines[0],
        teacher: at > 1 ? lines[1] : '',
        room: at > 2 ? withoutPrefix(lines[2], 'Rm:') : '',
        courseId: course ? course.id : '',
      });
    }
  }

  // The week with a date on each column and a block per class.
  function blockWeek(table, items) {
    const dates = Array.from(table.querySelectorAll('thead th')).map((th) => th.getAttribute('data-date') || '');
    for (const row of table.querySelectorAll('tbody tr')) {
      Array.from(row.children).forEach((cell, column) => {
        const date = dates[column];
        if (!date) return;
        for (const block of cell.querySelectorAll('.scheduleClass')) {
          scheduleItem(items, date, minutesOf(block.getAttribute('data-start')), minutesOf(block.getAttribute('data-end')), {
            title: text(block.querySelector('.course')),
            room: withoutPrefix(text(block.querySelector('.room')), 'Rm:'),
            teacher: text(block.querySelector('.teacher')),
            courseId: block.getAttribute('data-sectionid') || '',
          });
        }
      });
    }
  }

  function schedule(week, courseList) {
    const items = [];
    const portal = week.querySelector('table#tableStudentSchedMatrix');
    const blocks = week.querySelector('table#tableStudentSchedule');
    if (portal) {
      portalWeek(portal, courseList, items);
    } else if (blocks) {
      blockWeek(blocks, items);
    } else {
      notRecognised(week, 'The school schedule page was not recognised.');
    }
    items.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return items;
  }

  // The matrix fills in rooms and teachers the home page did not show, by
  // section where the matrix names it, else by course name.
  function matrixDetails(matrix) {
    const found = [];
    const portal = matrix.querySelector('table#schedMatrixTable');
    const cells = matrix.querySelector('table#tableMatrix');
    if (portal) {
      for (const name of portal.querySelectorAll('.sched-course-name')) {
        const cell = name.closest('td') || name.parentElement;
        found.push({ id: '', name: text(name), teacher: text(cell.querySelector('.sched-teacher-name')),
          room: withoutPrefix(withoutPrefix(text(cell.querySelector('.sched-room')), 'Room:'), 'Rm:') });
      }
    } else if (cells) {
      for (const cell of cells.querySelectorAll('td.matrixCell[data-sectionid]')) {
        const lines = linesOf(cell);
        found.push({ id: cell.getAttribute('data-sectionid'), name: lines[0] || '', teacher: lines[1] || '',
          room: withoutPrefix(lines[2] || '', 'Rm:') });
      }
    } else {
      notRecognised(matrix, 'The school schedule matrix was not recognised.');
    }
    return found;
  }

  // The code descriptions of the attendance page's legend,
  // "CODE=CATEGORY-Description | ...", as code -> description.
  function legendOf(page) {
    const legend = {};
    const node = page.querySelector('#legend');
    if (!node) return legend;
    for (const entry of text(node).split('|')) {
      const m = /([^\s=|:]+)\s*=\s*(.+)$/.exec(entry.trim());
      if (!m || m[1] === 'Blank') continue;
      const described = /^[A-Z0-9]{1,8}-(.+)$/.exec(m[2].trim());
      legend[m[1]] = bounded(described ? described[1].trim() : m[2].trim());
    }
    return legend;
  }

  const WEEK_HEADER = /^(\d{1,2})\/(\d{1,2})\s*-\s*(\d{1,2})\/(\d{1,2})$/;
  const DAY_MS = 24 * 60 * 60 * 1000;

  function plainText(node) {
    return text(node).replace(/[\u200e\u200f]/g, '').trim();
  }

  function spanOf(cell) {
    const span = Number(cell.getAttribute('colspan') || 1);
    return Number.isInteger(span) && span >= 1 && span <= 50 ? span : 1;
  }

  // The school year (the year it starts in) of an enrolment date.
  function schoolYearOf(value) {
    const m = /(\d{1,2})\/(\d{1,2})\/(\d{4})/.exec(value || '');
    if (!m) return null;
    return Number(m[1]) >= 7 ? Number(m[3]) : Number(m[3]) - 1;
  }

  // The day of a week header's "month/day" in a school year (July to June).
  function dayInSchoolYear(year, month, day) {
    return calendarDay(month >= 7 ? year : year + 1, month, day);
  }

  // Columns of a header row: the week headers "9/1-9/5" (no year) over five
  // day columns, Monday to Friday.
  function weekColumns(row) {
    const columns = [];
    let column = 0;
    for (const cell of row.children) {
      const span = spanOf(cell);
      const m = WEEK_HEADER.exec(plainText(cell));
      if (m) {
        for (let i = 0; i < span; i++) {
          columns[column + i] = { month: Number(m[1]), day: Number(m[2]), endMonth: Number(m[3]),
            endDay: Number(m[4]), offset: i, span: span };
        }
      }
      column += span;
    }
    return columns;
  }

  // The date of a day column in a school year, or Unreadable when the week
  // header does not fit that year: its first day must be a school day and
  // its last within the same Monday-to-Friday week.
  function columnDate(week, year) {
    const first = dayInSchoolYear(year, week.month, week.day);
    const last = dayInSchoolYear(year, week.endMonth, week.endDay);
    if (!first || !last) throw new Unreadable('An attendance week has no date.');
    const weekday = first.getDay();
    const monday = new Date(first.getFullYear(), first.getMonth(), first.getDate() - (weekday - 1));
    const lastOffset = Math.round((last - monday) / DAY_MS);
    if (weekday < 1 || weekday > 5 || lastOffset < weekday - 1 || lastOffset > 4) {
      throw new Unreadable('An attendance week does not fit the school year.');
    }
    const offset = week.span === 5 ? week.offset : weekday - 1 + week.offset;
    return new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + offset);
  }

  // The attendance grid as the portal renders it: a "table.grid" whose
  // header rows, repeated for each block of weeks, name the weeks without a
  // year, then one row per course: name, teacher and room, and the
  // enrolment "E: MM/DD/YYYY L: MM/DD/YYYY" in the first cell, the
  // expression in the second, a code or nothing per school day after them.
  // Blank is present, "-" no class that day and "." nothing marked.
  function attendanceGrid(page, table, courseList) {
    const legend = legendOf(page);
    const rows = Array.from(table.querySelectorAll('tr'));
    let pageYear = null;
    for (const row of rows) {
      const first = row.querySelector('td');
      const year = first ? schoolYearOf((/E:\s*(\S+)/.exec(text(first)) || [])[1]) : null;
      if (year !== null) {
        pageYear = year;
        break;
      }
    }
    const records = [];
    let columns = null;
    for (const row of rows) {
      if (Array.from(row.children).some((c) => c.nodeName === 'TH' && WEEK_HEADER.test(plainText(c)))) {
        columns = weekColumns(row);
        continue;
      }
      const cells = Array.from(row.children);
      if (cells.length < 2 || cells[0].nodeName !== 'TD') continue;
      if (!columns) throw new Unreadable('The attendance grid has a course before its weeks.');
      const lines = linesOf(cells[0]);
      const enrolment = /E:\s*(\S+)/.exec(lines.join(' '));
      const year = enrolment ? schoolYearOf(enrolment[1]) : pageYear;
      if (year === null) throw new Unreadable('The attendance grid names no school year.');
      const name = lines[0];
      const expression = plainText(cells[1]);
      const course = courseList.find((c) => sameName(c.name, name)) ||
        (courseList.filter((c) => c.expression === expression).length === 1
          ? courseList.find((c) => c.expression === expression) : null);
      let column = 0;
      for (const cell of cells) {
        const week = columns[column];
        column += spanOf(cell);
        if (!week || cell.nodeName !== 'TD') continue;
        const code = plainText(cell);
        if (code === '' || code === '-' || code === '.') continue;
        if (records.length >= MAX_ATTENDANCE_ROWS) return records;
        const date = dayText(columnDate(week, year));
        const record = { id: bounded((course ? course.id : expression || name) + '-' + date) };
        if (course) record.courseId = course.id;
        record.course = course ? course.name : name;
        record.date = date;
        record.code = bounded(code);
        record.status = Object.prototype.hasOwnProperty.call(legend, code) ? legend[code] : bounded(code);
        records.push(record);
      }
    }
    return records;
  }

  // Attendance with a date on each column and a row per section.
  function attendanceRows(table) {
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

  // Attendance is read from whatever the portal answered; a page that did
  // not come, or that is not the attendance page, is unreadable.
  function attendance(html, courseList) {
    if (typeof html !== 'string' || html === '') throw new Unreadable('The attendance page did not come.');
    const page = parseHtml(html);
    if (isSignInPage(page)) throw new Unreadable('The attendance page asked to sign in again.');
    const rows = page.querySelector('table#attendance');
    if (rows) return attendanceRows(rows);
    const grid = Array.from(page.querySelectorAll('table.grid'))
      .find((t) => Array.from(t.querySelectorAll('th')).some((th) => WEEK_HEADER.test(plainText(th))));
    if (grid) return attendanceGrid(page, grid, courseList);
    throw new Unreadable('The attendance page was not recognised.');
  }

  function snapshot(data) {
    if (!data || typeof data !== 'object') fail('The school page could not be parsed.');
    const week = pageOf(data, 'week', 'schedule');
    const matrix = pageOf(data, 'matrix', 'schedule matrix');
    const home = pageOf(data, 'home', 'grades');
    const table = gradesTable(home);
    if (!table) fail('The school home page was not recognised.');

    // The home page shows a signed-in student: from here on, a section whose
    // page cannot be read is marked, never taken for an empty one.
    const unreadable = [];
    const section = (name, read, empty) => {
      try {
        return read();
      } catch (error) {
        if (!(error instanceof Unreadable)) throw error;
        unreadable.push(name);
        return empty;
      }
    };
    const list = section('courses', () => courses(table), []);
    const items = section('schedule', () => schedule(week, list), []);
    const extra = section('matrix', () => matrixDetails(matrix), []);
    for (const course of list) {
      const more = extra.find((m) => m.id === course.id) || extra.find((m) => !m.id && sameName(m.name, course.name));
      if (!more) continue;
      if (!course.teacher && more.teacher) course.teacher = bounded(more.teacher);
      if (!course.room && more.room) course.room = bounded(more.room);
    }
    const result = {
      courses: list,
      schedule: items,
      attendance: section('attendance', () => attendance(data.attendance, list), []),
    };
    if (unreadable.length) result.unreadable = unreadable;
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

  // The string variables that a "data-ng-init" sets: name = 'text'; ...
  function initValues(node) {
    const values = {};
    const init = (node && node.getAttribute('data-ng-init')) || '';
    for (const m of init.matchAll(/([A-Za-z_$][\w$]*)\s*=\s*'((?:[^'\\]|\\.)*)'/g)) {
      values[m[1]] = m[2].replace(/\\(.)/g, '$1');
    }
    return values;
  }

  // The assignment lookup of the scores page, or null when the page has
  // none. The scores directive carries the section and names the variables
  // of the surrounding "data-ng-init" that hold the student, the term's
  // dates and its store code. The student is the one of "studentFRN", a
  // student record reference: "001" (the students table) and the
  // student's record number, which the lookup service wants.
  function lookupOf(page) {
    const scores = page.querySelector('[data-pss-student-assignment-scores][data-sectionid]');
    if (!scores) return null;
    const values = initValues(scores.closest('[data-ng-init]'));
    const value = (attribute) => {
      const raw = (scores.getAttribute(attribute) || '').trim();
      return Object.prototype.hasOwnProperty.call(values, raw) ? values[raw].trim() : raw;
    };
    const section = scores.getAttribute('data-sectionid').trim();
    const student = /^001(\d{1,15})$/.exec(value('data-studentfrn'));
    const start = lookupDate(value('data-begdate'));
    const end = lookupDate(value('data-enddate'));
    if (!/^\d{1,15}$/.test(section) || !student || !start || !end) return null;
    return { section_ids: [Number(section)], student_ids: [Number(student[1])], start_date: start, end_date: end };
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
      collected: flag(score.iscollected),
    };
    const percent = numberOrNull(score.scorepercent);
    if (percent !== null) assignment.percent = percent;
    return assignment;
  }

  const FLAGS = ['late', 'missing', 'exempt', 'incomplete', 'collected'];

  // The assignments table of a server-rendered scores page, found by its
  // header: "Due Date", "Assignment", "Score", the flag icons under "Codes"
  // (or "Flags", several columns wide), "%" and "Grd" where present.
  function assignmentsTable(page) {
    for (const table of page.querySelectorAll('table')) {
      const header = Array.from(table.querySelectorAll('tr')).find((tr) => tr.querySelector('th'));
      if (!header) continue;
      const columns = {};
      let column = 0;
      for (const cell of header.children) {
        const name = text(cell).toLowerCase();
        const span = spanOf(cell);
        if (name === 'due date') columns.due = column;
        else if (name === 'assignment') columns.title = column;
        else if (name === 'score') columns.score = column;
        else if (name === '%') columns.percent = column;
        else if (/^gr(a)?de?$|^grd$/.test(name)) columns.grade = column;
        else if (name === 'codes' || name === 'flags') columns.flags = [column, column + span];
        column += span;
      }
      if (columns.due !== undefined && columns.title !== undefined && columns.score !== undefined) {
        return { table: table, header: header, columns: columns };
      }
    }
    return null;
  }

  function fromTable(found) {
    const { table, header, columns } = found;
    const list = [];
    let after = false;
    for (const row of table.querySelectorAll('tr')) {
      if (row === header) {
        after = true;
        continue;
      }
      if (!after || list.length >= MAX_ASSIGNMENTS) continue;
      // Each cell at its column, wide cells repeated over their span.
      const cells = [];
      for (const cell of row.children) {
        for (let i = spanOf(cell); i > 0; i--) cells.push(cell);
      }
      if (row.children.length < 2 || cells.length <= columns.score || cells[0].nodeName !== 'TD') continue;
      const due = isoDate(text(cells[columns.due]));
      const title = text(cells[columns.title]);
      if (!due && !title) continue;
      const points = /^(--|-?\d+(?:\.\d+)?)\s*\/\s*(\d+(?:\.\d+)?)$/.exec(text(cells[columns.score]));
      const assignment = {
        id: bounded(row.getAttribute('data-assignmentid') || due + '-' + (list.length + 1)),
        title: title,
        due: due,
        score: points && points[1] !== '--' ? Number(points[1]) : null,
        total: points ? Number(points[2]) : null,
        grade: columns.grade !== undefined && cells[columns.grade] ? text(cells[columns.grade]) : '',
      };
      const hints = [];
      if (columns.flags) {
        for (const cell of new Set(cells.slice(columns.flags[0], columns.flags[1]))) {
          for (const icon of cell.querySelectorAll('img, span, i, em')) {
            hints.push([icon.getAttribute('alt'), icon.getAttribute('title'), icon.getAttribute('class'),
              icon.getAttribute('src')].join(' ').toLowerCase());
          }
        }
      }
      for (const name of FLAGS) assignment[name] = hints.some((h) => h.includes(name));
      const percent = columns.percent !== undefined && cells[columns.percent]
        ? numberOrNull(text(cells[columns.percent])) : null;
      if (percent !== null) assignment.percent = percent;
      list.push(assignment);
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
    const table = assignmentsTable(page);
    if (!table) fail('The course page was not recognised.');
    return { assignments: fromTable(table) };
  }

  const parsers = { fields: fields, snapshot: snapshot, details: details };

  Object.defineProperty(window, 'schoolParser', {
    value: function schoolParser(kind, data) {
      if (typeof kind !== 'string' || !Object.prototype.hasOwnProperty.call(parsers, kind)) {
        fail('Unknown parser kind: ' + cut(String(kind), 40));
      }
      return parsers[kind](data);
    },
    writable: false,
    configurable: false,
  });
})();
