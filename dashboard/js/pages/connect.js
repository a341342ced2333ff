// Which controller to talk to: its address and secret.
import { api, controller, saveController } from '../api.js';
import { el } from '../util.js';

export function mount(root) {
  const c = controller();
  const url = el('input', { type: 'url', id: 'connect-url', value: c.url || location.origin, placeholder: 'http://127.0.0.1:9090', required: true });
  const secret = el('input', { type: 'password', id: 'connect-secret', value: c.secret || '', autocomplete: 'off' });
  const note = el('div', { role: 'status' });
  const form = el('form.card.connect', {},
    el('h1', {}, 'Connect to a controller'),
    el('div.form', {},
      el('label', { for: 'connect-url' }, 'Address'), url,
      el('label', { for: 'connect-secret' }, 'Secret'), secret),
    el('div.bar', { style: 'margin-top:14px' }, el('span.grow'), el('button.primary', { type: 'submit' }, 'Connect')),
    note);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const next = { url: url.value.trim().replace(/\/+$/, ''), secret: secret.value };
    note.replaceChildren(el('span.muted', {}, 'Connecting…'));
    try {
      const hello = await api('GET', '/', undefined, { base: next });
      if (!hello || typeof hello !== 'object' || !('hello' in hello)) throw new Error('that address answers, but it is no controller');
      saveController(next);
      window.dispatchEvent(new Event('quorvex:controller'));
      location.hash = '#/overview';
    } catch (err) {
      const text = err.status === 401 ? 'the secret is wrong' : err.message;
      note.replaceChildren(el('div.error', { role: 'alert' }, `Not connected: ${text}`));
    }
  });
  root.append(form);
  url.focus();
}
