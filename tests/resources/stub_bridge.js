// A stand-in for the app behind the page, installed before the page's own
// scripts: window.webkit.messageHandlers.marrowby takes the page's requests
// and every operation of the app's router answers through window.nativeReply
// in the shape the app gives (or with the sentence it fails with), sending the
// page events the app sends. window.__stubConfig (set by an earlier init
// script) chooses the scenario; window.stub lets a test steer and inspect.
(() => {
  'use strict';
  const config = Object.assign({
    version: '2.0.0-beta.1',
    signedIn: false,      // an account and a snapshot are stored
    sessionLive: false,   // a sign-in succeeded in this run (course details load)
    password: 'pass word',
    store: {},            // extra store keys
    notice: null,
    assistantPhase: 'ready',
    suggestedURL: 'https://sub.example.org/marrowby.yaml',
    connectMilliseconds: 1500,
    connectFailure: '',
    nodes: null,          // the subscription's nodes; null for the three below
    details: null,        // each course's assignments by id; null for those below
    wechatReachable: true,
    updateSequence: [['up-to-date', 'Marrowby is up to date.', null]],
    replyMilliseconds: 5,
    delays: {},
    afterLoad: true,      // the app's page-loaded sequence: "state", then a pending import's note
  }, window.__stubConfig || {});

  const MAX_IN_FLIGHT = 64;
  const CANCELLED = 'The operation was cancelled.';

  // ---- fixtures: a school week around Tuesday 9 September 2025 (UTC+8) ----

  const at = (day, hm) => '2025-09-' + day + 'T' + hm + ':00+08:00';
  const COURSES = [
    { id: '123456', name: 'Algebra II', teacher: 'Smith, Jane', room: '204', expression: '1(A)', term: 'Q1', grade: 'A-', percent: 91.5,
      detailsPath: '/guardian/scores.html?frn=004123456&fg=Q1' },
    { id: '123789', name: 'English 10 & Composition', teacher: 'Li, Wei', room: 'A-12', expression: '3(A)', term: 'Q1', grade: 'B+', percent: 88,
      detailsPath: '/guardian/scores.html?frn=004123789&fg=Q1' },
    { id: '124000', name: 'Chemistry', teacher: 'Okafor, Ada', room: '5218', expression: '2(A)', term: 'Q1', grade: 'A', percent: 95.2,
      detailsPath: '/guardian/scores.html?frn=004124000&fg=Q1' },
    { id: '124111', name: 'World History', teacher: 'Brown, Tom', room: '12-201', expression: '4(A)', term: 'Q1' },
  ];
  function lesson(course, day, from, to) {
    const c = COURSES.find((x) => x.id === course);
    return { id: course + '-2025-09-' + day + '-' + from.replace(':', ''), title: c.name, start: at(day, from), end: at(day, to),
      room: c.room, teacher: c.teacher, courseId: course };
  }
  const SCHEDULE = [];
  for (const day of ['08', '09', '10', '11', '12']) {
    SCHEDULE.push(lesson('123456', day, '08:00', '08:50'));
    SCHEDULE.push(lesson('124000', day, '09:30', '10:20'));
    if (day !== '12') SCHEDULE.push(lesson('124111', day, '10:30', '11:20'));
    SCHEDULE.push(lesson('123789', day, '12:55', '14:35'));
  }
  SCHEDULE.push({ id: '123456-2025-09-15-0800', title: 'Algebra II', start: '2025-09-15T08:00:00+08:00', end: '2025-09-15T08:50:00+08:00',
    room: '204', teacher: 'Smith, Jane', courseId: '123456' });
  const ATTENDANCE = [
    { id: '123456-2025-09-08', courseId: '123456', course: 'Algebra II', date: '2025-09-08', code: 'T', status: 'Tardy' },
    { id: '123789-2025-09-08', courseId: '123789', course: 'English 10 & Composition', date: '2025-09-08', code: 'A', status: 'Absent Excused' },
    { id: '124000-2025-09-05', courseId: '124000', course: 'Chemistry', date: '2025-09-05', code: 'T', status: 'Tardy' },
  ];
  const DETAILS = {
    '123456': [
      { id: '9001', title: 'Quadratics quiz', due: '2025-09-05', score: 18, total: 20, grade: 'A', late: false, missing: false, exempt: false, incomplete: false, percent: 90 },
      { id: '9002', title: 'Homework 3', due: '2025-09-08', score: null, total: 10, grade: '', late: false, missing: true, exempt: false, incomplete: false },
    ],
    '124000': [
      { id: '9101', title: 'Lab report: titration', due: '2025-09-10', score: 27, total: 30, grade: 'A-', late: true, missing: false, exempt: false, incomplete: false, percent: 90 },
    ],
  };
  const SNAPSHOT = { courses: COURSES, schedule: SCHEDULE, attendance: ATTENDANCE, student: 'Mei Chen' };
  const SIGNED_OUT = { courses: [], schedule: [], assignments: [], attendance: [] };
  const NODES = [
    { id: 'hk-1', name: 'Hong Kong 1', type: 'trojan', server: 'hk1.example.net', port: 443 },
    { id: 'sg-1', name: 'Singapore', type: 'vless', server: 'sg.example.net', port: 8443 },
    { id: 'jp-2', name: 'Tokyo 2', type: 'ss', server: 'jp2.example.net', port: 8388 },
  ];
  const LATENCY = { 'hk-1': 48, 'sg-1': 112, 'jp-2': null };
  const CAMPUS = [
    [1, 'Sports hall', 'Sports hall.'],
    [2, 'Cloud library & offices', 'Cloud library and offices.'],
    [3, 'Teaching building', 'Teaching building.'],
    [4, 'Golf', 'Golf facilities.'],
    [5, 'Brindlecourt · Teaching & dining', 'Brindlecourt teaching building and Dining Hall 1.'],
    [6, 'Brindlecourt · Classrooms & student center', 'Brindlecourt classrooms and student center.'],
    [7, 'Girls’ dormitory', 'Girls’ dormitory.'],
    [8, 'Boys’ dormitory', 'Boys’ dormitory.'],
    [9, 'Teaching & student services', '1F: IT and faculty offices. 2F: Innovation. 3F: Students. 4F: Counseling. 6F: Test center.'],
    [10, 'Boys’ dormitory & dining', 'Boys’ dormitory and Dining Hall 2.'],
    [11, 'Classrooms & girls’ dormitory', '1F: Classrooms. 2–4F: Girls’ dormitory.'],
    [12, 'Fitness & pickleball', '1F: Fitness. 2F: Pickleball.'],
  ];
  const ACCENTS = { default: '#00677a', red: '#b9363e', orange: '#bd5b12', yellow: '#8c710c', green: '#287a50', blue: '#315fbc', purple: '#7754ae', pink: '#b43d82', rose: '#ad4b63' };
  const SETTINGS_KEYS = ['appearance', 'accent', 'reminders', 'autostart', 'tuningEnabled', 'tunedTime', 'channel'];
  const TRANSLATE_CODES = ['auto', 'en', 'zh-Hans', 'zh-Hant', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'ja', 'ko', 'ru', 'ar', 'pt', 'it'];

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const graphemes = (s) => Array.from(new Intl.Segmenter('en', { granularity: 'grapheme' }).segment(s)).length;
  const utf8 = (s) => new TextEncoder().encode(s).length;

  // ---- the store and the services' state ----

  let store = {
    appearance: 'system', accent: 'default', reminders: true,
    channel: config.version.includes('-') ? 'beta' : 'stable', todos: [], snapshot: copy(SIGNED_OUT),
  };
  if (config.signedIn) {
    store.school = { baseURL: 'https://portal.test', username: 'student' };
    store.snapshot = Object.assign(copy(SNAPSHOT), { assignments: [] });
  }
  Object.assign(store, copy(config.store));
  let sessionLive = config.sessionLive;
  let schoolBusy = false;
  const notice = config.notice ? copy(config.notice) : null;

  let vpnStatus = { state: 'disconnected', connected: false, canDisconnect: false };
  let catalog = [];
  const measurements = {};
  let vpnBusy = '';
  let disconnectRequested = false;
  let session = null;

  let updateStatus = { state: 'idle', message: 'Ready to check for updates.', percent: null };
  let checking = false;

  let assistantPhase = config.assistantPhase;
  let assistantPercent = 0;
  let assistantMessage = '';
  let answering = false;

  const stub = {
    calls: [], opened: [], revealed: [], dropped: 0, inFlight: 0, maxInFlight: 0,
    failures: {}, holds: {},
  };

  function state() {
    const s = copy(store);
    s.version = config.version;
    s.vpn = copy(vpnStatus);
    s.update = copy(updateStatus);
    s.assistant = assistantStatus();
    if (notice) s.notice = copy(notice);
    return s;
  }

  function event(name, value) {
    // As the app sends it: one JSON text evaluated in the page.
    window.nativeEvent(JSON.parse(JSON.stringify({ name, value })));
  }
  const sendState = () => event('state', state());
  const fail = (sentence) => { throw new Error(sentence); };
  // A delay of 0 answers without the page's timers, so a case that stops
  // the page's clock still gets its answers.
  const sleep = (ms) => (ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve());

  // ---- school ----

  function originOf(address) {
    let text = address;
    if (!text.includes('://')) text = 'https://' + text;
    const bad = 'Enter a valid HTTPS school address, username and password.';
    if (!/^https:\/\//.test(text) || /^https:\/\/[^/?#]*@/.test(text)) fail(bad);
    let url;
    try { url = new URL(text); } catch (e) { fail(bad); }
    if (!url.hostname) fail(bad);
    return 'https://' + url.host;
  }

  async function signIn(args) {
    if (schoolBusy) fail('A school connection is already in progress.');
    const { baseURL, username, password } = args;
    if (typeof baseURL !== 'string' || typeof username !== 'string' || typeof password !== 'string') {
      fail('Enter a valid HTTPS school address, username and password.');
    }
    const user = username.replace(/^[\p{Zs}\t]+|[\p{Zs}\t]+$/gu, '');
    if (!user || !password) fail('Enter a valid HTTPS school address, username and password.');
    const origin = originOf(baseURL);
    schoolBusy = true;
    try {
      await sleep(config.delays['school.login'] ?? 300);
      if (password !== config.password) fail('Sign in failed. Check your school address and credentials.');
      const before = isObject(store.school) ? store.school : {};
      const snapshot = copy(SNAPSHOT);
      snapshot.assignments = before.baseURL === origin && before.username === user && Array.isArray(store.snapshot.assignments)
        ? store.snapshot.assignments : [];
      store = Object.assign({}, store, { school: { baseURL: origin, username: user }, snapshot });
      sessionLive = true;
      sendState();
      return snapshot;
    } finally {
      schoolBusy = false;
    }
  }

  async function course(id) {
    if (schoolBusy) fail('Wait for the school synchronization to finish before loading course details.');
    const courses = Array.isArray(store.snapshot.courses) ? store.snapshot.courses : [];
    const found = courses.find((c) => c.id === id);
    if (!sessionLive || !found) fail('Refresh the school connection before opening this course.');
    if (typeof found.detailsPath !== 'string') fail('This course has no assignment details page.');
    await sleep(config.delays['school.course'] ?? 200);
    const assignments = copy((config.details ?? DETAILS)[id] || []);
    const tagged = assignments.map((a) => Object.assign({}, a, { course: found.name, courseId: id }));
    const kept = (store.snapshot.assignments || []).filter((a) => a.courseId !== id);
    store.snapshot = Object.assign({}, store.snapshot, { assignments: kept.concat(tagged) });
    event('snapshot', store.snapshot);
    return { assignments };
  }

  function logout() {
    const next = Object.assign({}, store, { snapshot: copy(SIGNED_OUT) });
    delete next.school;
    store = next;
    sessionLive = false;
  }

  // ---- user services ----

  async function saveSettings(patch) {
    patch = Object.assign({}, patch);
    if (typeof patch.accent === 'string' && patch.accent.startsWith('#')) {
      const name = Object.keys(ACCENTS).find((k) => ACCENTS[k] === patch.accent.toLowerCase());
      if (!name) fail('Choose an available accent color.');
      patch.accent = name;
    }
    for (const key of ['reminders', 'autostart', 'tuningEnabled']) {
      if (key in patch && typeof patch[key] !== 'boolean') fail('Invalid ' + key + ' setting.');
    }
    if (typeof patch.tunedTime === 'string' && patch.tunedTime !== '' &&
        !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/.test(patch.tunedTime)) {
      fail('Choose a valid display time.');
    }
    const next = Object.assign({}, store);
    for (const key of SETTINGS_KEYS) if (key in patch) next[key] = patch[key];
    if (!['system', 'light', 'dark'].includes(next.appearance) || !(next.accent in ACCENTS)) fail('Invalid appearance setting.');
    if (typeof next.channel === 'string' && !['stable', 'beta'].includes(next.channel)) fail('Invalid update channel.');
    await sleep(config.delays['settings.save'] ?? 5);
    store = next;
    const result = {};
    for (const key of SETTINGS_KEYS) if (key in store) result[key] = store[key];
    event('settings', result);
    return result;
  }

  function buildingNumber(room) {
    const text = room.trim();
    if (!text) return null;
    let m = /(?:building|bldg\.?)\s*(1[0-2]|[1-9])(?:\b|[-–—])/i.exec(text);
    if (m) return Number(m[1]);
    m = /^(1[0-2]|[1-9])\s*[-–—]\s*[0-9]+$/i.exec(text);
    if (m) return Number(m[1]);
    if (/^[+-]?\d+$/.test(text)) {
      const n = Number(text);
      if (n >= 1 && n <= 12) return n;
    }
    m = /^([1-9])[0-9]{2,4}$/.exec(text);
    return m ? Number(m[1]) : null;
  }

  // ---- VPN ----

  function publishVpn(status) {
    vpnStatus = Object.assign({}, status, { canDisconnect: session !== null || status.cleanupRequired === true });
    event('vpn', vpnStatus);
  }
  function subscriptionInfo() {
    const url = typeof store.vpnSubscriptionURL === 'string' ? store.vpnSubscriptionURL.trim() : '';
    return { url, configured: url !== '', suggestedURL: config.suggestedURL };
  }
  function validateSubscription(text) {
    const url = String(text).trim();
    if (!url) fail('Enter a Clash subscription URL.');
    if (graphemes(url) > 2048) fail('The subscription URL is too long.');
    let parsed;
    try { parsed = new URL(url); } catch (e) { fail('Subscription URLs must use https://.'); }
    if (parsed.protocol !== 'https:') fail('Subscription URLs must use https://.');
    if (parsed.username || parsed.password || /^https:\/\/[^/?#]*@/i.test(url)) fail('Subscription URLs must not embed usernames or passwords.');
    if (!parsed.hostname) fail('Enter a complete https:// subscription URL.');
    return parsed.href;
  }
  const publicNodes = () => catalog.map((n) => (n.id in measurements ? Object.assign({}, n, { latency: measurements[n.id] }) : Object.assign({}, n)));
  async function nodes() {
    const info = subscriptionInfo();
    if (!info.configured) fail('Add a Clash subscription URL before loading nodes.');
    await sleep(config.delays['vpn.nodes'] ?? 100);
    catalog = copy(config.nodes ?? NODES);
    const stored = typeof store.vpnNode === 'string' && catalog.some((n) => n.id === store.vpnNode) ? store.vpnNode : (catalog[0]?.id ?? '');
    return Object.assign({ nodes: publicNodes(), selectedNode: stored }, info);
  }
  async function connect(nodeId) {
    if (vpnBusy) fail('A VPN operation is already in progress.');
    if (session) fail('Disconnect the current VPN session before connecting again.');
    if (catalog.length === 0) await nodes();
    const node = catalog.find((n) => n.id === nodeId);
    if (!node) fail('The selected VPN node is not in the subscription.');
    vpnBusy = 'connect';
    session = { node };
    publishVpn({ state: 'connecting', connected: false, nodeId: node.id, nodeName: node.name, message: 'Checking the proxy and configuring the native tunnel.' });
    try {
      // The tunnel takes connectMilliseconds, and stays "connecting" for as
      // long as a test holds 'vpn.tunnel'.
      const deadline = Date.now() + config.connectMilliseconds;
      while ((Date.now() < deadline || stub.holds['vpn.tunnel']) && !disconnectRequested) await sleep(50);
      if (disconnectRequested) fail(CANCELLED);
      if (config.connectFailure) fail(config.connectFailure);
      store.vpnNode = node.id;
      publishVpn({ state: 'connected', connected: true, nodeId: node.id, nodeName: node.name,
        connectedAt: new Date(Math.floor(Date.now() / 1000) * 1000).toISOString().replace('.000', ''), interface: 'tun0', latency: 52 });
      return copy(vpnStatus);
    } catch (error) {
      session = null;
      publishVpn({ state: 'error', connected: false, message: error.message });
      throw error;
    } finally {
      vpnBusy = '';
    }
  }
  async function disconnect() {
    if (vpnBusy) {
      if (vpnBusy === 'connect') {
        disconnectRequested = true;
        publishVpn({ state: 'disconnecting', connected: false, message: 'Waiting for the pending VPN launch to finish, then restoring the network.' });
      }
      while (vpnBusy) await sleep(50);
      disconnectRequested = false;
      return disconnect();
    }
    if (!session) {
      publishVpn({ state: 'disconnected', connected: false });
      return copy(vpnStatus);
    }
    vpnBusy = 'disconnect';
    publishVpn({ state: 'disconnecting', connected: false, message: 'Restoring routes and DNS.' });
    await sleep(config.delays['vpn.disconnect'] ?? 300);
    session = null;
    publishVpn({ state: 'disconnected', connected: false });
    vpnBusy = '';
    return copy(vpnStatus);
  }

  // ---- updater ----

  function publishUpdate(stateWord, message, percent) {
    updateStatus = { state: stateWord, status: stateWord, message, currentVersion: config.version,
      channel: store.channel === 'beta' ? 'beta' : 'stable', percent: percent ?? null,
      // The release a check chose; none before one was chosen.
      version: ['idle', 'checking', 'up-to-date'].includes(stateWord) ? null : '2.0.1' };
    event('update', updateStatus);
  }
  async function runCheck() {
    checking = true;
    publishUpdate('checking', 'Checking for updates…', null);
    for (const [word, message, percent] of config.updateSequence) {
      await sleep(config.delays.updateStep ?? 150);
      publishUpdate(word, message, percent);
    }
    checking = false;
  }

  // ---- assistant ----

  function assistantStatus() {
    return { eligible: assistantPhase !== 'unsupported', reason: assistantPhase === 'unsupported' ? 'processor' : '',
      phase: assistantPhase, percent: assistantPercent, message: assistantMessage, sizeMB: 1117 };
  }
  const publishAssistant = () => event('assistant', assistantStatus());

  // ---- the router ----

  async function clearData() {
    await disconnect();
    logout();
    const kept = {};
    for (const key of ['appearance', 'accent', 'channel']) if (key in store) kept[key] = store[key];
    store = kept;
    sendState();
    return state();
  }

  const operations = {
    'app.state': async () => state(),
    'settings.save': async (args) => {
      const betaBefore = store.channel === 'beta';
      const result = await saveSettings(args);
      if ((store.channel === 'beta') !== betaBefore) publishUpdate('idle', 'Update channel changed. Check for updates again.');
      sendState();
      return result;
    },
    'settings.language': async (args) => {
      if (!['system', 'en', 'zh'].includes(args.language)) fail('Choose an available language.');
      store.language = args.language;
      sendState();
      return { language: args.language };
    },
    'assistant.pause': async () => {
      if (['waiting', 'downloading', 'error'].includes(assistantPhase)) {
        assistantPhase = 'paused';
        assistantMessage = '';
        store.assistantPaused = true;
        publishAssistant();
      }
      return assistantStatus();
    },
    'assistant.resume': async () => {
      if (['paused', 'error'].includes(assistantPhase)) {
        assistantPhase = 'waiting';
        assistantMessage = '';
        store.assistantPaused = false;
        publishAssistant();
      }
      return assistantStatus();
    },
    'assistant.ask': async (args) => {
      if (assistantPhase !== 'ready') fail('The assistant is not available yet.');
      if (typeof args.system !== 'string' || typeof args.user !== 'string') fail('Invalid assistant request.');
      if (utf8(args.user) < 1 || utf8(args.user) > 2000 || utf8(args.system) > 4000) fail('Invalid assistant request.');
      if (answering) fail('The assistant is still answering the previous question.');
      answering = true;
      try {
        await sleep(config.delays['assistant.ask'] ?? 400);
        return { text: 'About “' + args.user + '”: start with the definitions, then work one example.' };
      } finally {
        answering = false;
      }
    },
    'assistant.relaunch': async () => {
      return { ok: true };
    },
    'school.login': async (args) => signIn(args),
    'school.sync': async () => {
      const account = isObject(store.school) ? store.school : {};
      if (!account.baseURL || !account.username) fail('Connect to PowerSchool first.');
      return signIn({ baseURL: account.baseURL, username: account.username, password: config.password });
    },
    'school.logout': async () => {
      logout();
      sendState();
      return state();
    },
    'school.course': async (args) => course(typeof args.id === 'string' ? args.id : ''),
    'todos.save': async (args) => {
      const items = args.items;
      if (!Array.isArray(items) || items.length > 5000 || !items.every(isObject)) fail('Invalid to-do list.');
      for (const item of items) {
        if (typeof item.title !== 'string' || typeof item.id !== 'string' ||
            graphemes(item.title) > 2000 || graphemes(item.id) > 256) fail('Invalid task.');
      }
      store.todos = copy(items);
      event('todos', store.todos);
      return { items: copy(items) };
    },
    translate: async (args) => {
      const { text, from, to } = args;
      if (typeof text !== 'string' || !text.trim() || graphemes(text) > 10000 || utf8(text) > 40000 ||
          typeof from !== 'string' || typeof to !== 'string') fail('Enter text and choose a target language.');
      if (!TRANSLATE_CODES.includes(from) || !TRANSLATE_CODES.includes(to) || to === 'auto' || from === to) {
        fail('Choose different, supported source and target languages.');
      }
      await sleep(config.delays.translate ?? 150);
      return { text: '[' + to + '] ' + text, detectedLanguage: from === 'auto' ? 'en' : '', provider: 'Google Translate' };
    },
    'forum.open': async () => {
      const message = isObject(store.school) && store.school.username
        ? (sessionLive ? 'Forum sign-in requested using your current PowerSchool session.'
          : 'Forum opened as a guest because PowerSchool session sign-in was unavailable. Sync PowerSchool and try again.')
        : 'Forum opened as a guest. Connect and sync PowerSchool to sign in.';
      event('forum', { message });
      return { message, opened: true };
    },
    'map.open': async (args) => {
      const room = typeof args.room === 'string' ? args.room : '';
      if (graphemes(room) > 100) fail('Keep the room name under 100 characters.');
      const query = room.trim();
      const number = buildingNumber(query);
      if (number) {
        const [, title, detail] = CAMPUS[number - 1];
        return { building: number, name: title, details: detail, message: 'Building ' + number + ': ' + title + '.' };
      }
      return { building: null, name: 'Campus building directory',
        details: 'Twelve numbered campus buildings. This is a directory, not a floor plan or walking route.',
        message: query ? 'No building could be inferred from that room. The campus directory is open; use a room such as 5218 or an explicit building such as 12-201.'
          : 'Campus building directory opened.' };
    },
    'vpn.subscription': async () => subscriptionInfo(),
    'vpn.setSubscription': async (args) => {
      store.vpnSubscriptionURL = validateSubscription(typeof args.url === 'string' ? args.url : '');
      catalog = [];
      for (const k of Object.keys(measurements)) delete measurements[k];
      sendState();
      return subscriptionInfo();
    },
    'vpn.clearSubscription': async () => {
      delete store.vpnSubscriptionURL;
      delete store.vpnNode;
      catalog = [];
      sendState();
      return subscriptionInfo();
    },
    'vpn.nodes': async () => nodes(),
    'vpn.connect': async (args) => connect(typeof args.nodeId === 'string' ? args.nodeId : ''),
    'vpn.disconnect': async () => disconnect(),
    'vpn.latency': async () => {
      if (catalog.length === 0) await nodes();
      await sleep(config.delays['vpn.latency'] ?? 200);
      const results = [];
      for (const node of catalog) {
        const ms = LATENCY[node.id];
        if (ms === null || ms === undefined) delete measurements[node.id];
        else measurements[node.id] = ms;
        results.push({ nodeId: node.id, ms: ms ?? null });
      }
      return { results, nodes: publicNodes() };
    },
    'vpn.wechat': async () => {
      await sleep(config.delays['vpn.wechat'] ?? 50);
      return config.wechatReachable
        ? { ok: true, reachable: true, status: 200, latency: 87, message: "WeChat's HTTPS website is reachable." }
        : { ok: false, reachable: false, message: "WeChat's HTTPS website could not be reached: The request timed out." };
    },
    'updates.check': async () => {
      const before = copy(updateStatus);
      if (!checking) runCheck();
      return before;
    },
    'updates.install': async () => {
      fail('No verified update is ready.');
    },
    'updates.log': async () => {
      stub.revealed.push('updates/update.log');
      return { ok: true };
    },
    'external.open': async (args) => {
      const url = args.url;
      let ok = typeof url === 'string' && (url.startsWith('https:') || url.startsWith('http:')) && !/^https?:\/\/[^/?#]*@/.test(url);
      if (ok) {
        try { new URL(url); } catch (e) { ok = false; }
      }
      if (!ok) fail('This link is not allowed.');
      stub.opened.push(url);
      return { ok: true };
    },
    'app.clear': clearData,
    'data.clear': clearData,
  };

  // ---- the message handler ----

  async function answer(message) {
    const method = message.method;
    const args = isObject(message.args) ? message.args : {};
    stub.calls.push({ method, args: copy(args) });
    await sleep(config.replyMilliseconds);
    if (stub.holds[method]) await stub.holds[method].promise;
    let reply;
    try {
      if (stub.failures[method]) fail(stub.failures[method]);
      if (!(method in operations)) fail('Unknown native operation: ' + method);
      reply = { id: message.id, result: await operations[method](args) };
    } catch (error) {
      reply = { error: error.message, id: message.id };
    }
    window.nativeReply(JSON.parse(JSON.stringify(reply)));
  }

  window.webkit = {
    messageHandlers: {
      marrowby: {
        postMessage(body) {
          // The app gets the message as JSON, and drops what it cannot take.
          const message = JSON.parse(JSON.stringify(body));
          if (!isObject(message) || (typeof message.id !== 'string' && typeof message.id !== 'number') ||
              typeof message.method !== 'string') return;
          if (stub.inFlight >= MAX_IN_FLIGHT) {
            stub.dropped++;
            return;
          }
          stub.inFlight++;
          stub.maxInFlight = Math.max(stub.maxInFlight, stub.inFlight);
          answer(message).finally(() => { stub.inFlight--; });
        },
      },
    },
  };

  Object.assign(stub, {
    config,
    state,
    store: () => copy(store),
    event,
    sendState,
    // The next calls of `method` fail with `sentence` (until cleared).
    fail(method, sentence) { stub.failures[method] = sentence; },
    clearFailures() { stub.failures = {}; },
    // Replies of `method` wait until release(method); hold('vpn.tunnel')
    // keeps a connect "connecting" until release('vpn.tunnel').
    hold(method) {
      let release;
      const promise = new Promise((resolve) => { release = resolve; });
      stub.holds[method] = { promise, release };
    },
    release(method) {
      const hold = stub.holds[method];
      delete stub.holds[method];
      if (hold) hold.release();
    },
    setAssistant(phase, percent, message) {
      assistantPhase = phase;
      assistantPercent = percent ?? assistantPercent;
      assistantMessage = message ?? '';
      publishAssistant();
    },
    publishVpn: (status) => { vpnStatus = Object.assign({}, vpnStatus, status); event('vpn', vpnStatus); },
    publishUpdate,
    callsOf: (method) => stub.calls.filter((c) => c.method === method),
  });
  window.stub = stub;

  // The app's page-loaded sequence: the state, then a pending import's note.
  function pageLoaded() {
    sendState();
    const migration = store.migration;
    if (isObject(migration) && migration.status === 'pending' && typeof migration.message === 'string') {
      event('notification', { message: migration.message });
    }
    if (notice) event('notice', copy(notice));
  }
  stub.pageLoaded = pageLoaded;
  if (config.afterLoad) {
    window.addEventListener('load', () => setTimeout(pageLoaded, 20));
  }
})();
