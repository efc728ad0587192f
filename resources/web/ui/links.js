// Outside links. The interface's view may not leave zell://ui, so every web
// link is handed to the desktop's browser through "external.open"; a failure
// shows beside the link.
import { h, run } from './dom.js';

const WEB_LINK = /\bhttps?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]]/g;

// A link that opens `url` in the browser.
export function externalLink(url, label, ctx) {
  const link = h('a', { href: url, class: 'external', rel: 'noreferrer' }, label || url);
  const failure = h('span', { class: 'error inline-error', role: 'alert', hidden: true });
  link.addEventListener('click', (event) => {
    event.preventDefault();
    run(null, failure, () => ctx.call('external.open', { url }));
  });
  return h('span', { class: 'external-wrap' }, link, failure);
}

// Text with its web addresses turned into outside links.
export function linkedText(text, ctx) {
  const parts = [];
  let last = 0;
  for (const match of text.matchAll(WEB_LINK)) {
    if (match.index > last) parts.push(text.slice(last, match.index));
    parts.push(externalLink(match[0], match[0], ctx));
    last = match.index + match[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}
