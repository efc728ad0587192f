// The page end of the native bridge: window.ZELL.native(method, args) posts
// a request to the "marrowby" message handler and resolves with the reply's
// result; window.nativeReply and window.nativeEvent take what the app sends
// back. The view (ui/main.js, a module) runs after this script, before the
// page's load event, so the app's first events find its listeners; a fault
// in the view never takes the bridge with it.
(function () {
  'use strict';

  // The app drops a request beyond 64 in flight without answering, and it
  // counts a request until its reply script has finished running here; so
  // further requests wait in the page, below the app's limit with a margin,
  // and go out only after the reply that freed their place has finished.
  const MAX_IN_FLIGHT = 56;

  // Request ids are unique per page load, so a reply to a request of an
  // earlier load can never be taken for one of ours.
  const loadPrefix = (() => {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  })();
  // Events that came before anyone listened for their name (the view may
  // still be loading when the app sends its first ones) wait for the first
  // listener of that name; only this many of the latest are kept.
  const MAX_EARLY_EVENTS = 32;

  let counter = 0;
  const waiting = new Map();
  const queued = [];
  const listeners = new Map();
  const early = [];

  function post(request) {
    window.webkit.messageHandlers.marrowby.postMessage(request.message);
  }

  function sendQueued() {
    while (queued.length > 0 && waiting.size < MAX_IN_FLIGHT) {
      const request = queued.shift();
      waiting.set(request.message.id, request.entry);
      try {
        post(request);
      } catch (error) {
        waiting.delete(request.message.id);
        request.entry.reject(error);
      }
    }
  }

  function native(method, args) {
    const id = loadPrefix + '-' + (++counter);
    return new Promise((resolve, reject) => {
      queued.push({ message: { id, method, args: args || {} }, entry: { resolve, reject } });
      sendQueued();
    });
  }

  function deliver(listener, value) {
    // One failing listener does not keep the event from the others.
    try {
      listener(value);
    } catch (error) {
      console.error(error);
    }
  }

  // Registers a listener for a page event, handing it the events of that
  // name that came before; returns a function that removes it.
  function on(name, listener) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
    for (let i = 0; i < early.length;) {
      if (early[i].name === name) deliver(listener, early.splice(i, 1)[0].value);
      else i++;
    }
    return () => {
      const list = listeners.get(name) || [];
      const at = list.indexOf(listener);
      if (at >= 0) list.splice(at, 1);
    };
  }

  window.nativeReply = function (reply) {
    const entry = waiting.get(reply.id);
    if (!entry) return;
    waiting.delete(reply.id);
    if ('error' in reply) entry.reject(new Error(reply.error));
    else entry.resolve(reply.result);
    if (queued.length > 0) setTimeout(sendQueued, 0);
  };

  window.nativeEvent = function (event) {
    const list = listeners.get(event.name) || [];
    if (list.length === 0) {
      early.push(event);
      if (early.length > MAX_EARLY_EVENTS) early.shift();
      return;
    }
    for (const listener of list.slice()) deliver(listener, event.value);
  };

  // The app's state is asked for at once, so its answer travels while the
  // view's modules load; the view takes it from here.
  const initialState = native('app.state');
  initialState.catch(() => {});

  window.ZELL = Object.freeze({ native, on, initialState });
})();
