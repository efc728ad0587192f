// Assistant: the on-device model's status (with the reason when it is not
// supported), the model download with pause and resume (only the one that
// applies), the restart once the model is in place, and a chat that asks
// one question at a time.
import { errorSlot, field, h, panelHeading, pressWhile, progress, run, setNative, setProgress, setT, showError } from '../dom.js';
import { has, t } from '../i18n.js';
import { current, isObject, set, subscribe } from '../state.js';

// The app refuses longer questions (in UTF-8 bytes); the field's limit in
// characters is the same number, and the app's sentence covers the rest.
const MAX_QUESTION = 2000;
// The longest answer the app allows.
const MAX_ANSWER_TOKENS = 200;
// Sent with every question; the model answers in the question's language.
const SYSTEM_PROMPT = 'You are Marrowby, a helpful assistant for a secondary school student. ' +
  'Answer briefly and clearly, in the language of the question.';
// The phases of a download under way, as the service reports them.
const RUNNING = ['waiting', 'downloading', 'verifying'];

export function mount(section, ctx) {
  const pill = h('span', { class: 'pill' });
  const reason = h('p', { class: 'status-line' });
  const message = h('p', { class: 'status-line error-text', role: 'status', hidden: true });
  const size = h('p', { class: 'muted' });
  const bar = progress('assistant.progress');
  const percent = h('span', { class: 'muted' });
  const progressRow = h('div', { class: 'progress-row', hidden: true }, bar, percent);
  const pause = h('button', { type: 'button', t: 'assistant.pause' });
  const resume = h('button', { type: 'button', class: 'primary', t: 'assistant.resume' });
  const relaunch = h('button', { type: 'button', class: 'primary', t: 'assistant.relaunch' });
  const restartHint = h('p', { class: 'hint', t: 'assistant.restartHint' });
  const controlFailure = errorSlot();

  const log = h('ol', { class: 'chat-log', 'aria-live': 'polite', tAria: 'assistant.conversation' });
  const chatEmpty = h('p', { class: 'empty', t: 'assistant.chatEmpty' });
  const question = h('textarea', { rows: '3', maxlength: String(MAX_QUESTION), tPlaceholder: 'assistant.placeholder' });
  const ask = h('button', { type: 'submit', class: 'primary', t: 'assistant.ask' });
  const askFailure = errorSlot();
  const form = h('form', { class: 'chat-form', novalidate: true }, field('assistant.question', question),
    h('div', { class: 'actions' }, ask), askFailure);

  section.append(
    h('div', { class: 'panel-head' }, panelHeading('h-assistant', 'assistant.title')),
    h('div', { class: 'card' },
      h('div', { class: 'status-head' }, h('h3', { t: 'assistant.status' }), pill),
      reason, message, size, progressRow,
      h('div', { class: 'actions' }, pause, resume, relaunch), restartHint, controlFailure),
    h('div', { class: 'card chat' }, h('h3', { t: 'assistant.chat' }), chatEmpty, log, form));

  let asking = false;
  // A resumed download shows as running from the press for its while, even
  // when the new try fails at once (offline) with the sentence of before.
  const retry = pressWhile(render);

  function status() {
    return isObject(current().assistant) ? current().assistant : {};
  }

  // Notes what the service reports of a resumed try: under way, or over.
  function followRetry(phase) {
    if (RUNNING.includes(phase)) retry.running();
    else retry.over();
  }

  function render() {
    const s = status();
    const reported = typeof s.phase === 'string' ? s.phase : 'unsupported';
    // While a resumed try shows, it is a running download, or the check of
    // the download once the service reports that.
    const retrying = retry.active;
    const phase = retrying && !['downloading', 'verifying'].includes(reported) ? 'downloading' : reported;
    pill.className = 'pill ' + phase;
    if (has('assistant.phase.' + phase)) setT(pill, 'assistant.phase.' + phase);
    else pill.textContent = phase;
    if (s.eligible === false) {
      const why = typeof s.reason === 'string' ? s.reason : '';
      if (has('assistant.reason.' + why)) setT(reason, 'assistant.reason.' + why);
      else setT(reason, 'assistant.reason.other', { reason: why });
      reason.hidden = false;
    } else {
      setT(reason, 'assistant.phaseText.' + (has('assistant.phaseText.' + phase) ? phase : 'other'));
      reason.hidden = false;
    }
    // The service's own sentence (a failed download) stands in for the
    // phase's: one sentence says what happened.
    const said = typeof s.message === 'string' && !retrying ? s.message : '';
    setNative(message, said);
    message.hidden = !said;
    if (said && s.eligible !== false) reason.hidden = true;
    if (typeof s.sizeMB === 'number') setT(size, 'assistant.size', { mb: s.sizeMB });
    size.hidden = typeof s.sizeMB !== 'number' || phase === 'unsupported' || phase === 'ready';
    const pct = typeof s.percent === 'number' && isFinite(s.percent) ? s.percent : null;
    progressRow.hidden = !(phase === 'downloading' || phase === 'verifying' || (phase === 'paused' && pct));
    setProgress(bar, phase === 'verifying' ? null : pct);
    setT(percent, 'assistant.percent', { p: pct === null ? 0 : Math.floor(pct) });
    // Pause while a download runs or is about to; resume (or try a failed
    // one again now) while none runs. Never both.
    pause.hidden = !['waiting', 'downloading'].includes(phase);
    resume.hidden = !['paused', 'error'].includes(phase);
    relaunch.hidden = phase !== 'restart';
    restartHint.hidden = phase !== 'restart';
    const ready = phase === 'ready';
    question.disabled = !ready;
    ask.disabled = !ready || asking;
    chatEmpty.hidden = log.children.length > 0;
    setT(chatEmpty, ready ? 'assistant.chatEmpty' : 'assistant.chatUnavailable');
  }

  // pause and resume answer with the new status.
  async function control(button, method) {
    const result = await run(button, controlFailure, () => ctx.call(method));
    if (isObject(result)) set('assistant', result);
    return result;
  }
  pause.addEventListener('click', () => {
    retry.end();
    control(pause, 'assistant.pause');
  });
  resume.addEventListener('click', async () => {
    retry.start();
    render();
    const result = await control(resume, 'assistant.resume');
    if (!retry.active) return;
    // The answer is the status just after the press. A refusal, or a status
    // not under way when none was reported before it, means no try started;
    // a try that already failed still shows for its while.
    if (isObject(result) && RUNNING.includes(result.phase)) retry.running();
    if (!isObject(result) || !retry.seenRunning) retry.end();
    else followRetry(result.phase);
    render();
  });
  relaunch.addEventListener('click', () => run(relaunch, controlFailure, () => ctx.call('assistant.relaunch')));

  function bubble(who, text, extra) {
    const item = h('li', { class: 'bubble ' + who + (extra ? ' ' + extra : '') },
      h('span', { class: 'who', t: who === 'you' ? 'assistant.you' : 'assistant.name' }), h('p', {}, text));
    log.append(item);
    chatEmpty.hidden = true;
    item.scrollIntoView({ block: 'nearest' });
    return item;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (asking) return;
    const text = question.value.trim();
    if (!text) {
      showError(askFailure, new Error(t('assistant.needQuestion')));
      return;
    }
    asking = true;
    render();
    bubble('you', text);
    const pending = bubble('assistant', t('assistant.thinking'), 'pending');
    const answer = await run(ask, askFailure, () => ctx.call('assistant.ask', { system: SYSTEM_PROMPT, user: text, maxTokens: MAX_ANSWER_TOKENS }));
    asking = false;
    if (answer) {
      pending.classList.remove('pending');
      pending.querySelector('p').textContent = typeof answer.text === 'string' ? answer.text : '';
      question.value = '';
    } else {
      pending.remove();
    }
    render();
    question.focus();
  });
  question.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit();
    }
  });

  subscribe((state, keys) => {
    if (keys.has('assistant')) followRetry(status().phase);
    if (keys.has('assistant') || keys.has('language')) render();
  });
  render();
  return {};
}
