// Translate: a text from one language into another; the answer names the
// provider that gave it.
import { errorSlot, field, h, panelHeading, run, setT } from '../dom.js';
import { t } from '../i18n.js';
import { subscribe } from '../state.js';

// The codes the native side accepts; "auto" only as the source.
export const LANGUAGES = ['auto', 'en', 'zh-Hans', 'zh-Hant', 'zh-CN', 'zh-TW', 'es', 'fr', 'de', 'ja', 'ko', 'ru', 'ar', 'pt', 'it'];

// The app refuses longer texts.
const MAX_TEXT_CHARACTERS = 10000;

export function mount(section, ctx) {
  const from = h('select', {});
  const to = h('select', {});
  const swap = h('button', { type: 'button', class: 'icon-button', text: '⇄', tAria: 'translate.swap', tTitle: 'translate.swap' });
  const text = h('textarea', { rows: '6', maxlength: String(MAX_TEXT_CHARACTERS), tPlaceholder: 'translate.placeholder' });
  const go = h('button', { type: 'submit', class: 'primary', t: 'translate.translate' });
  const failure = errorSlot();
  const output = h('p', { class: 'translation', lang: '' });
  const provider = h('p', { class: 'muted' });
  const result = h('div', { class: 'card result', hidden: true, 'aria-live': 'polite' },
    h('h3', { t: 'translate.result' }), output, provider);
  const form = h('form', { class: 'translate-form', novalidate: true },
    h('div', { class: 'language-row' }, field('translate.from', from), swap, field('translate.to', to)),
    field('translate.source', text),
    h('div', { class: 'actions' }, go), failure);

  section.append(h('div', { class: 'panel-head' }, panelHeading('h-translate', 'translate.title')),
    h('div', { class: 'card' }, form), result);

  function options() {
    const keepFrom = from.value || 'auto';
    const keepTo = to.value || (document.documentElement.lang.startsWith('zh') ? 'en' : 'zh-Hans');
    from.replaceChildren(...LANGUAGES.map((code) => h('option', { value: code }, t('lang.' + code))));
    to.replaceChildren(...LANGUAGES.filter((c) => c !== 'auto').map((code) => h('option', { value: code }, t('lang.' + code))));
    from.value = keepFrom;
    to.value = keepTo;
    swap.disabled = from.value === 'auto';
  }

  from.addEventListener('change', () => {
    swap.disabled = from.value === 'auto';
  });
  swap.addEventListener('click', () => {
    if (from.value === 'auto') return;
    const a = from.value;
    from.value = to.value;
    to.value = a;
    if (!result.hidden && output.textContent) {
      text.value = output.textContent;
      result.hidden = true;
    }
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = await run(go, failure, () => ctx.call('translate', { text: text.value, from: from.value, to: to.value }));
    if (!answer) return;
    output.textContent = typeof answer.text === 'string' ? answer.text : '';
    output.lang = to.value;
    const name = typeof answer.provider === 'string' ? answer.provider : '';
    const detected = typeof answer.detectedLanguage === 'string' && answer.detectedLanguage ? answer.detectedLanguage : '';
    if (detected) setT(provider, 'translate.providerDetected', { provider: name, lang: detected });
    else setT(provider, 'translate.provider', { provider: name });
    result.hidden = false;
  });
  subscribe((state, keys) => {
    if (keys.has('language')) options();
  });
  options();
  return {};
}
