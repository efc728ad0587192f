// The interface's script: the page end of the native bridge and a first view
// of the app's state.
(function () {
  'use strict';

  // Request ids are unique per page load, so a reply to a request of an
  // earlier load can never be taken for one of ours.
  const loadPrefix = (() => {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  })();
  let counter = 0;
  const waiting = new Map();
  const listeners = new Map();

  function native(method, args) {
    const id = loadPrefix + '-' + (++counter);
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      window.webkit.messageHandlers.marrowby.postMessage({ id, method, args: args || {} });
    });
  }

  function on(name, listener) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
  }

  window.nativeReply = function (reply) {
    const entry = waiting.get(reply.id);
    if (!entry) return;
    waiting.delete(reply.id);
    if ('error' in reply) entry.reject(new Error(reply.error));
    else entry.resolve(reply.result);
  };

  window.nativeEvent = function (event) {
    for (const listener of listeners.get(event.name) || []) listener(event.value);
  };

  window.ZELL = Object.freeze({ native, on });

  // ---- the view ----

  function text(id, value) {
    const element = document.getElementById(id);
    if (element) element.textContent = value;
  }

  function show(id, message) {
    const element = document.getElementById(id);
    if (!element) return;
    element.textContent = message || '';
    element.hidden = !message;
  }

  function render(state) {
    if (!state || typeof state !== 'object') return;
    text('version', state.version || '');
    const school = state.school && typeof state.school === 'object' ? state.school : {};
    text('school', school.username ? school.username : 'Not signed in');
    const snapshot = state.snapshot && typeof state.snapshot === 'object' ? state.snapshot : {};
    text('courses', String(Array.isArray(snapshot.courses) ? snapshot.courses.length : 0));
    text('todos', String(Array.isArray(state.todos) ? state.todos.length : 0));
    renderVpn(state.vpn);
    renderUpdate(state.update);
    renderAssistant(state.assistant);
    const language = document.getElementById('language');
    if (language && typeof state.language === 'string') language.value = state.language;
  }

  function renderVpn(vpn) {
    if (vpn && typeof vpn === 'object') text('vpn', vpn.connected ? 'Connected' : (vpn.state || 'Disconnected'));
  }
  function renderUpdate(update) {
    if (update && typeof update === 'object') text('update', update.message || update.state || '');
  }
  function renderAssistant(assistant) {
    if (!assistant || typeof assistant !== 'object') return;
    text('assistant', assistant.eligible === false ? 'Not available on this processor' : (assistant.phase || ''));
  }

  on('state', render);
  on('vpn', renderVpn);
  on('update', renderUpdate);
  on('assistant', renderAssistant);
  on('todos', (items) => text('todos', String(Array.isArray(items) ? items.length : 0)));
  on('notification', (value) => show('notification', value && value.message));

  document.addEventListener('DOMContentLoaded', () => {
    const language = document.getElementById('language');
    if (language) {
      language.addEventListener('change', () => {
        native('settings.language', { language: language.value })
          .then(() => show('error', ''))
          .catch((error) => show('error', error.message));
      });
    }
    native('app.state').then(render).catch((error) => show('error', error.message));
  });
})();
