// Campus: the school forum in its own window, and the campus building
// directory with the building a room points to.
import { errorSlot, field, h, panelHeading, run, setNative } from '../dom.js';

// The app refuses longer room texts.
const MAX_ROOM_CHARACTERS = 100;

// The text's first `max` UTF-16 units, one fewer when the cut would fall
// between the halves of a surrogate pair (the rule of school-parser.js): a
// cut never leaves half a character.
function cut(text, max) {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

export function mount(section, ctx) {
  const openForum = h('button', { type: 'button', class: 'primary', t: 'campus.openForum' });
  const forumFailure = errorSlot();
  const forumStatus = h('p', { class: 'status-line', role: 'status', hidden: true });

  const room = h('input', { type: 'text', maxlength: String(MAX_ROOM_CHARACTERS), autocomplete: 'off', tPlaceholder: 'campus.roomPlaceholder' });
  const find = h('button', { type: 'submit', class: 'primary', t: 'campus.find' });
  const mapFailure = errorSlot();
  const buildingNumber = h('span', { class: 'building-number', 'aria-hidden': 'true' });
  const buildingName = h('h3');
  const buildingDetails = h('p');
  const buildingMessage = h('p', { class: 'muted' });
  const building = h('div', { class: 'building', hidden: true, role: 'status' },
    buildingNumber, h('div', {}, buildingName, buildingDetails, buildingMessage));
  const form = h('form', { class: 'room-form', novalidate: true },
    field('campus.room', room), h('div', { class: 'field submit' }, find));

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-campus', 'campus.title')),
    h('div', { class: 'grid two' },
      h('div', { class: 'card' }, h('h3', { t: 'campus.forum' }), h('p', { class: 'muted', t: 'campus.forumIntro' }),
        h('div', { class: 'actions' }, openForum), forumFailure, forumStatus),
      h('div', { class: 'card' }, h('h3', { t: 'campus.map' }), h('p', { class: 'muted', t: 'campus.mapIntro' }),
        form, mapFailure, building)));

  openForum.addEventListener('click', async () => {
    const result = await run(openForum, forumFailure, () => ctx.call('forum.open'));
    if (result && typeof result.message === 'string') status(result.message);
  });

  function status(message) {
    setNative(forumStatus, message);
    forumStatus.hidden = !message;
  }

  async function lookup() {
    const result = await run(find, mapFailure, () => ctx.call('map.open', { room: room.value }));
    if (!result) return;
    const number = typeof result.building === 'number' ? result.building : null;
    buildingNumber.textContent = number === null ? '?' : String(number);
    buildingNumber.classList.toggle('unknown', number === null);
    setNative(buildingName, typeof result.name === 'string' ? result.name : '');
    setNative(buildingDetails, typeof result.details === 'string' ? result.details : '');
    setNative(buildingMessage, typeof result.message === 'string' ? result.message : '');
    building.hidden = false;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    lookup();
  });
  status(ctx.forumMessage);

  return {
    forumStatus: status,
    // A room from another panel: fill it in and look it up.
    lookup(text) {
      room.value = cut(String(text || ''), MAX_ROOM_CHARACTERS);
      lookup();
    },
  };
}
