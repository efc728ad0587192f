// School account: signing in with the portal address, user name and
// password, synchronising now, the last synchronisation, and signing out.
import { errorSlot, field, h, panelHeading, run, setT } from '../dom.js';
import { t } from '../i18n.js';
import { replace, subscribe } from '../state.js';
import { dateTime } from '../format.js';
import { account, forgetSync, lastSync, noteSync, studentName } from '../school-data.js';
import { externalLink } from '../links.js';

export function mount(section, ctx) {
  const address = h('input', { type: 'text', autocomplete: 'url', spellcheck: 'false', required: true, tPlaceholder: 'account.addressPlaceholder' });
  const user = h('input', { type: 'text', autocomplete: 'username', spellcheck: 'false', required: true });
  const password = h('input', { type: 'password', autocomplete: 'current-password', required: true });
  const signIn = h('button', { type: 'submit', class: 'primary', t: 'account.signIn' });
  const cancelSwitch = h('button', { type: 'button', t: 'common.cancel', hidden: true });
  const signInStatus = h('p', { class: 'status', role: 'status', hidden: true, t: 'account.signingIn' });
  const signInFailure = errorSlot();
  const form = h('form', { class: 'sign-in', novalidate: true },
    h('p', { class: 'muted', t: 'account.intro' }),
    field('account.address', address, 'account.addressHint'),
    field('account.username', user),
    field('account.password', password),
    h('div', { class: 'actions' }, signIn, cancelSwitch), signInStatus, signInFailure);
  const formCard = h('div', { class: 'card account-sign-in' }, h('h3', { t: 'account.signInTitle' }), form);

  const who = h('p', { class: 'big' });
  const portal = h('dd');
  const syncTime = h('dd');
  const sync = h('button', { type: 'button', class: 'primary', t: 'account.syncNow' });
  const syncStatus = h('p', { class: 'status', role: 'status', hidden: true, t: 'account.syncing' });
  const signOut = h('button', { type: 'button', t: 'account.signOut' });
  const switchAccount = h('button', { type: 'button', class: 'link-button', t: 'account.switch' });
  const clearAll = h('button', { type: 'button', class: 'danger', t: 'account.clearAll' });
  const accountFailure = errorSlot();
  const signedInCard = h('div', { class: 'card account-signed-in' },
    h('h3', { t: 'account.signedIn' }), who,
    h('dl', { class: 'facts' }, h('dt', { t: 'account.portal' }), portal, h('dt', { t: 'account.lastSync' }), syncTime),
    h('div', { class: 'actions' }, sync, signOut, switchAccount), syncStatus, accountFailure,
    h('div', { class: 'actions danger-zone' }, clearAll));

  section.append(h('div', { class: 'panel-head' }, panelHeading('h-account', 'account.title')), signedInCard, formCard);

  let switching = false;

  function render() {
    const a = account();
    signedInCard.hidden = !a;
    formCard.hidden = !!a && !switching;
    cancelSwitch.hidden = !a;
    if (a) {
      const name = studentName();
      if (name) setT(who, 'account.signedInAsNamed', { name, user: a.username });
      else setT(who, 'account.signedInAs', { user: a.username });
      portal.replaceChildren(a.baseURL ? externalLink(a.baseURL, a.baseURL, ctx) : '—');
      const when = lastSync();
      if (when) syncTime.textContent = dateTime(when);
      else setT(syncTime, 'account.syncedBefore');
      if (!address.value && a.baseURL) address.value = a.baseURL;
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    signInStatus.hidden = false;
    const result = await run(signIn, signInFailure, () => ctx.call('school.login', {
      baseURL: address.value.trim(), username: user.value, password: password.value,
    }));
    signInStatus.hidden = true;
    if (result) {
      password.value = '';
      noteSync();
      switching = false;
      render();
      ctx.toast(t('account.signedInToast'));
    }
  });
  cancelSwitch.addEventListener('click', () => {
    switching = false;
    render();
  });
  switchAccount.addEventListener('click', () => {
    switching = true;
    render();
    user.focus();
  });
  sync.addEventListener('click', async () => {
    syncStatus.hidden = false;
    const result = await run(sync, accountFailure, () => ctx.call('school.sync'));
    syncStatus.hidden = true;
    if (result) {
      noteSync();
      render();
    }
  });
  signOut.addEventListener('click', async () => {
    const state = await run(signOut, accountFailure, () => ctx.call('school.logout'));
    if (state) {
      forgetSync();
      replace(state);
    }
  });
  clearAll.addEventListener('click', () => ctx.clearData('app.clear', clearAll, accountFailure));

  subscribe((state, keys) => {
    if (keys.has('school') || keys.has('snapshot') || keys.has('language')) render();
  });
  render();
  return {};
}
