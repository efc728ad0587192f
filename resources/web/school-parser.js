// The school portal's page parser. Injected into the interface's main frame
// at document start; the native side calls window.schoolParser(kind, data).
(function () {
  'use strict';

  function parseHtml(data) {
    if (!data || typeof data.html !== 'string') throw new Error('The school page could not be parsed.');
    return new DOMParser().parseFromString(data.html, 'text/html');
  }

  // The fields of the portal's sign-in form to post back, and whether the
  // page still shows that form.
  function fields(data) {
    const page = parseHtml(data);
    for (const form of page.querySelectorAll('form')) {
      const inputs = Array.from(form.querySelectorAll('input[name]'));
      const names = inputs.map((input) => input.getAttribute('name'));
      const hasAccount = names.includes('account');
      const hasTicket = names.includes('serviceTicket');
      const hasPassword = inputs.some((input) => (input.getAttribute('type') || '').toLowerCase() === 'password');
      if (hasAccount && (hasTicket || hasPassword)) {
        const values = {};
        for (const input of inputs) {
          const type = (input.getAttribute('type') || '').toLowerCase();
          if (type === 'hidden') values[input.getAttribute('name')] = input.getAttribute('value') || '';
        }
        return { fields: values, signIn: true };
      }
    }
    return { fields: {}, signIn: false };
  }

  const parsers = { fields };

  Object.defineProperty(window, 'schoolParser', {
    value: function schoolParser(kind, data) {
      const parser = Object.prototype.hasOwnProperty.call(parsers, kind) ? parsers[kind] : null;
      if (!parser) throw new Error('The school page could not be parsed.');
      return parser(data);
    },
    writable: false,
    configurable: false,
  });
})();
