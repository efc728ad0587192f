// VPN: the subscription, its nodes with their latency, connecting and
// disconnecting with the live status of the "vpn" event, and the
// messaging site's reachability (a check shown for at least a while).
import { errorSlot, field, h, panelHeading, pressWhile, progress, replaceKeepingFocus, run, setBusy, setNative, setProgress, setT, showError } from '../dom.js';
import { nativeText, t } from '../i18n.js';
import { current, isObject, subscribe } from '../state.js';
import { dateTime, parseInstant } from '../format.js';

// The native side waits this long for the helper before giving up; the
// progress bar spans it.
const CONNECT_DEADLINE_SECONDS = 90;
const STATES = ['disconnected', 'recovering', 'connecting', 'connected', 'disconnecting', 'error'];

export function mount(section, ctx) {
  // ---- status and connection ----
  const pill = h('span', { class: 'pill' });
  const detail = h('p', { class: 'vpn-detail' });
  const message = h('p', { class: 'status-line', role: 'status' });
  const fairUse = h('p', { class: 'fair-use', hidden: true });
  const bar = progress('vpn.connectProgress');
  const elapsed = h('span', { class: 'muted' });
  const progressRow = h('div', { class: 'progress-row', hidden: true }, bar, elapsed);
  const connect = h('button', { type: 'button', class: 'primary', t: 'vpn.connect' });
  const disconnect = h('button', { type: 'button', t: 'vpn.disconnect' });
  const connectFailure = errorSlot();
  const chooseHint = h('p', { class: 'hint', t: 'vpn.chooseNode' });

  // ---- subscription ----
  const url = h('input', { type: 'url', autocomplete: 'off', spellcheck: 'false', tPlaceholder: 'vpn.urlPlaceholder' });
  const saveUrl = h('button', { type: 'submit', class: 'primary', t: 'common.save' });
  const clearUrl = h('button', { type: 'button', t: 'vpn.removeSubscription' });
  const suggested = h('button', { type: 'button', class: 'link-button', t: 'vpn.useSuggested', hidden: true });
  const subscriptionState = h('p', { class: 'muted' });
  const subscriptionFailure = errorSlot();
  const urlForm = h('form', { class: 'url-form', novalidate: true },
    field('vpn.subscriptionUrl', url), h('div', { class: 'actions' }, saveUrl, clearUrl, suggested));

  // ---- nodes ----
  const loadNodes = h('button', { type: 'button', t: 'vpn.loadNodes' });
  const latency = h('button', { type: 'button', t: 'vpn.testLatency' });
  const nodesFailure = errorSlot();
  // Said after a latency test that no node answered: each node's mark alone
  // reads the same as before the test.
  const noAnswer = h('p', { class: 'status-line warning', role: 'status', hidden: true, t: 'vpn.noAnswer' });
  const nodeList = h('div', { class: 'node-list', role: 'radiogroup', tAria: 'vpn.nodes' });
  const nodesEmpty = h('p', { class: 'empty', t: 'vpn.noNodes' });

  // ---- reachability ----
  const wechat = h('button', { type: 'button', t: 'vpn.checkWechat' });
  const wechatFailure = errorSlot();
  const wechatResult = h('p', { class: 'status-line', role: 'status', hidden: true });

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-vpn', 'vpn.title')),
    h('div', { class: 'card vpn-status' },
      h('div', { class: 'status-head' }, h('h3', { t: 'vpn.status' }), pill),
      detail, message, fairUse, progressRow,
      h('div', { class: 'actions' }, connect, disconnect), chooseHint, connectFailure),
    h('div', { class: 'card vpn-subscription' }, h('h3', { t: 'vpn.subscription' }), subscriptionState, urlForm, subscriptionFailure),
    h('div', { class: 'card vpn-nodes' }, h('div', { class: 'status-head' }, h('h3', { t: 'vpn.nodes' }),
      h('div', { class: 'actions' }, loadNodes, latency)), nodesFailure, noAnswer, nodesEmpty, nodeList),
    h('div', { class: 'card vpn-wechat' }, h('h3', { t: 'vpn.wechat' }), h('p', { class: 'muted', t: 'vpn.wechatIntro' }),
      h('div', { class: 'actions' }, wechat), wechatFailure, wechatResult));

  let info = null;       // the subscription information
  let nodes = [];        // the public nodes of the last load
  let selected = '';     // the node to connect to
  let connectingSince = 0;
  let connecting = false;  // our own vpn.connect is waiting for its answer
  let reachability = null;  // the answer of the last messaging site check
  // A pressed check shows as checking from the press for its while, even
  // when it answers at once (offline) with the line of before.
  const wechatPress = pressWhile(showReachability);

  function status() {
    return isObject(current().vpn) ? current().vpn : {};
  }

  function showInfo(next) {
    if (!isObject(next)) return;
    info = next;
    const stored = typeof next.url === 'string' ? next.url : '';
    if (document.activeElement !== url) url.value = stored;
    setT(subscriptionState, next.configured === true ? 'vpn.configured' : 'vpn.notConfigured');
    clearUrl.hidden = next.configured !== true;
    const suggestion = typeof next.suggestedURL === 'string' ? next.suggestedURL : '';
    suggested.hidden = !suggestion || suggestion === stored;
  }

  function showNodes(result) {
    if (!isObject(result)) return;
    if (Array.isArray(result.nodes)) nodes = result.nodes.filter((n) => isObject(n) && typeof n.id === 'string');
    if (typeof result.selectedNode === 'string' && (!selected || !nodes.some((n) => n.id === selected))) selected = result.selectedNode;
    if (!nodes.some((n) => n.id === selected)) selected = nodes.length ? nodes[0].id : '';
    if ('url' in result) showInfo(result);
    renderNodes();
    renderStatus();
  }

  function renderNodes() {
    nodesEmpty.hidden = nodes.length > 0;
    replaceKeepingFocus(nodeList, nodes.map((node) => {
      const id = 'vpn-node-' + node.id;
      const radio = h('input', {
        type: 'radio', name: 'vpn-node', id, value: node.id, checked: node.id === selected,
        dataset: { focusKey: 'node-' + node.id },
        on: { change: () => { selected = node.id; renderNodes(); renderStatus(); } },
      });
      const ms = typeof node.latency === 'number' ? t('vpn.latencyMs', { ms: node.latency }) : '';
      return h('label', { class: 'node' + (node.id === selected ? ' selected' : ''), for: id },
        radio,
        h('span', { class: 'node-name' }, typeof node.name === 'string' && node.name ? node.name : node.id),
        h('span', { class: 'node-meta' }, [node.type, node.server && node.port !== undefined ? node.server + ':' + node.port : node.server]
          .filter((x) => typeof x === 'string' && x).join(' · ')),
        h('span', { class: 'node-latency' + (ms ? '' : ' none') }, ms || t('vpn.noLatency')));
    }));
  }

  function renderStatus() {
    const s = status();
    const state = STATES.includes(s.state) ? s.state : 'disconnected';
    pill.className = 'pill ' + state;
    setT(pill, 'vpn.state.' + state);
    if (state === 'connected' || state === 'connecting') {
      const name = typeof s.nodeName === 'string' && s.nodeName ? s.nodeName : (typeof s.nodeId === 'string' ? s.nodeId : '');
      const since = parseInstant(s.connectedAt);
      const parts = [t(state === 'connected' ? 'vpn.connectedTo' : 'vpn.connectingTo', { node: name })];
      if (state === 'connected' && since) parts.push(t('vpn.since', { time: dateTime(since) }));
      if (typeof s.interface === 'string' && s.interface) parts.push(t('vpn.interface', { name: s.interface }));
      if (typeof s.latency === 'number') parts.push(t('vpn.latencyMs', { ms: Math.round(s.latency) }));
      detail.textContent = parts.join(' · ');
      detail.hidden = false;
    } else {
      detail.hidden = true;
    }
    // The app's status message, in the interface's language.
    setNative(message, typeof s.message === 'string' ? s.message : '');
    message.hidden = !message.textContent;
    message.classList.toggle('error-text', state === 'error');
    const throttled = s.fairUseThrottled === true;
    const fairText = typeof s.fairUseMessage === 'string' ? s.fairUseMessage : '';
    fairUse.hidden = !throttled && !fairText;
    fairUse.className = 'fair-use' + (throttled ? ' warning' : '');
    replaceKeepingFocus(fairUse, throttled ? h('strong', { t: 'vpn.throttled' }) : null, fairText ? ' ' + fairText : null);

    const busy = connecting || state === 'connecting' || state === 'disconnecting' || state === 'recovering';
    if ((connecting || state === 'connecting') && !connectingSince) connectingSince = Date.now();
    if (!connecting && state !== 'connecting') connectingSince = 0;
    progressRow.hidden = !connectingSince;
    tick();
    connect.disabled = busy || state === 'connected' || !selected;
    chooseHint.hidden = Boolean(selected) || state === 'connected' || busy;
    connect.setAttribute('aria-busy', String(busy && state !== 'disconnecting'));
    const canDisconnect = s.canDisconnect === true || state === 'connected' || state === 'connecting' || connecting;
    disconnect.disabled = !canDisconnect || state === 'disconnecting';
  }

  function tick() {
    if (!connectingSince) return;
    const seconds = Math.min(CONNECT_DEADLINE_SECONDS, Math.floor((Date.now() - connectingSince) / 1000));
    setProgress(bar, (seconds / CONNECT_DEADLINE_SECONDS) * 100);
    setT(elapsed, 'vpn.elapsed', { s: seconds, max: CONNECT_DEADLINE_SECONDS });
  }

  connect.addEventListener('click', async () => {
    if (!selected || connecting) return;
    connecting = true;
    showError(connectFailure, null);
    renderStatus();
    try {
      await ctx.call('vpn.connect', { nodeId: selected });
    } catch (error) {
      showError(connectFailure, error);
    } finally {
      connecting = false;
      renderStatus();
    }
  });
  disconnect.addEventListener('click', () => run(disconnect, connectFailure, () => ctx.call('vpn.disconnect')));

  urlForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const result = await run(saveUrl, subscriptionFailure, () => ctx.call('vpn.setSubscription', { url: url.value }));
    if (result) {
      url.blur();
      showInfo(result);
      nodes = [];
      renderNodes();
      fetchNodes();
    }
  });
  clearUrl.addEventListener('click', async () => {
    const result = await run(clearUrl, subscriptionFailure, () => ctx.call('vpn.clearSubscription'));
    if (result) {
      showInfo(result);
      nodes = [];
      selected = '';
      noAnswer.hidden = true;
      renderNodes();
      renderStatus();
    }
  });
  suggested.addEventListener('click', () => {
    if (!info || typeof info.suggestedURL !== 'string') return;
    url.value = info.suggestedURL;
    urlForm.requestSubmit();
  });

  async function fetchNodes() {
    noAnswer.hidden = true;
    const result = await run(loadNodes, nodesFailure, () => ctx.call('vpn.nodes'));
    showNodes(result);
  }
  loadNodes.addEventListener('click', fetchNodes);
  latency.addEventListener('click', async () => {
    noAnswer.hidden = true;
    const result = await run(latency, nodesFailure, () => ctx.call('vpn.latency'));
    showNodes(result);
    // A test over no nodes measured nothing: say so rather than nothing.
    if (isObject(result) && nodes.length === 0) showError(nodesFailure, new Error(t('vpn.noNodesToTest')));
    const results = isObject(result) && Array.isArray(result.results) ? result.results : [];
    noAnswer.hidden = nodes.length === 0 || results.length === 0 || results.some((r) => isObject(r) && typeof r.ms === 'number');
  });
  function showReachability() {
    const checking = wechatPress.active;
    // The button stays busy for the whole while, not only for the call.
    setBusy(wechat, checking);
    const result = reachability;
    if (checking) {
      wechatResult.replaceChildren(h('span', { t: 'vpn.checkingWechat' }));
      wechatResult.className = 'status-line';
    } else if (result) {
      const parts = [typeof result.message === 'string' ? nativeText(result.message) : ''];
      if (result.reachable === true && typeof result.latency === 'number') parts.push(t('vpn.latencyMs', { ms: result.latency }));
      if (result.reachable === true && typeof result.status === 'number') parts.push(t('vpn.httpStatus', { status: result.status }));
      wechatResult.textContent = parts.filter(Boolean).join(' · ');
      wechatResult.className = 'status-line ' + (result.reachable === true ? 'ok' : 'warning');
    }
    wechatResult.hidden = !checking && !result;
  }
  wechat.addEventListener('click', async () => {
    if (wechatPress.active) return;
    // The call is the check: under way from the press until it answers.
    wechatPress.start();
    wechatPress.running();
    showReachability();
    const result = await run(null, wechatFailure, () => ctx.call('vpn.wechat'));
    // A refused call checked nothing: its sentence shows beside the button.
    if (isObject(result)) {
      reachability = result;
      wechatPress.over();
    } else {
      wechatPress.end();
    }
    showReachability();
  });

  let opened = false;
  async function refreshInfo() {
    const result = await run(null, subscriptionFailure, () => ctx.call('vpn.subscription'));
    showInfo(result);
    return result;
  }

  subscribe((state, keys) => {
    if (keys.has('vpn') || keys.has('language')) renderStatus();
    if (keys.has('language')) renderNodes();
    // The subscription changed elsewhere (cleared with all data, imported).
    if (keys.has('vpnSubscriptionURL') && opened) refreshInfo();
  });
  ctx.onClock(() => {
    if (connectingSince) tick();
  });
  renderStatus();
  renderNodes();

  return {
    async show(first) {
      if (!first) return;
      opened = true;
      const result = await refreshInfo();
      if (result && result.configured === true && nodes.length === 0) fetchNodes();
    },
  };
}
