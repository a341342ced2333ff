// Proxy and rule providers: update them, health-check proxy providers and
// show the subscription's usage.
import { api, enc } from '../api.js';
import { el, bytes, errorBox, toast } from '../util.js';

function when(t) {
  const ms = Date.parse(t);
  return !ms || ms < 86400000 ? 'never' : new Date(ms).toLocaleString();
}

function usage(info) {
  if (!info) return '';
  const used = (info.Upload || 0) + (info.Download || 0);
  const total = info.Total || 0;
  const pct = total ? Math.min(100, (used / total) * 100) : 0;
  const expire = info.Expire ? `, expires ${new Date(info.Expire * 1000).toLocaleDateString()}` : '';
  return el('div', { 'data-usage': '' },
    el('div.muted', {}, `${bytes(used)} of ${total ? bytes(total) : 'unlimited'} used${expire}`),
    total ? el('div.usage', { role: 'progressbar', 'aria-valuenow': pct.toFixed(0), 'aria-valuemin': '0', 'aria-valuemax': '100' },
      el('span', { style: `width:${pct}%` })) : '');
}

export function mount(root) {
  const proxyBox = el('div');
  const ruleBox = el('div');
  root.append(el('div.bar', {}, el('h1.grow', {}, 'Providers'), el('button', { type: 'button', onclick: load }, 'Refresh')),
    el('h2', { style: 'margin:8px 0' }, 'Proxy providers'), proxyBox,
    el('h2', { style: 'margin:16px 0 8px' }, 'Rule providers'), ruleBox);

  async function act(button, method, path, done) {
    button.disabled = true;
    try {
      await api(method, path);
      toast(done);
    } catch (e) {
      toast(`${e.message}`);
    }
    button.disabled = false;
    load();
  }

  function proxyCard(p) {
    const update = el('button', { type: 'button' }, 'Update');
    update.onclick = () => act(update, 'PUT', `/providers/proxies/${enc(p.name)}`, `${p.name} updated`);
    const check = el('button', { type: 'button' }, 'Health check');
    check.onclick = () => act(check, 'GET', `/providers/proxies/${enc(p.name)}/healthcheck`, `${p.name} checked`);
    const canUpdate = p.vehicleType === 'HTTP' || p.vehicleType === 'File';
    return el('section.card', { 'data-provider': p.name },
      el('div.bar', {}, el('h2.grow', {}, p.name),
        el('span.muted', {}, `${p.vehicleType} · ${(p.proxies || []).length} proxies · updated ${when(p.updatedAt)}`),
        canUpdate ? update : '', check),
      usage(p.subscriptionInfo));
  }

  function ruleCard(p) {
    const update = el('button', { type: 'button' }, 'Update');
    update.onclick = () => act(update, 'PUT', `/providers/rules/${enc(p.name)}`, `${p.name} updated`);
    return el('section.card', { 'data-rule-provider': p.name },
      el('div.bar', {}, el('h2.grow', {}, p.name),
        el('span.muted', {}, `${p.behavior} · ${p.vehicleType} · ${p.ruleCount} rules · updated ${when(p.updatedAt)}`),
        p.vehicleType === 'Inline' ? '' : update));
  }

  async function load() {
    const fill = async (box, path, card, what) => {
      try {
        const all = Object.values((await api('GET', path)).providers || {})
          .filter((p) => !(p.vehicleType === 'Compatible'))
          .sort((a, b) => a.name.localeCompare(b.name));
        box.replaceChildren(...(all.length ? all.map(card) : [el('p.muted', {}, `No ${what} in this profile.`)]));
      } catch (e) {
        box.replaceChildren(errorBox(`${what[0].toUpperCase()}${what.slice(1)} unavailable`, e));
      }
    };
    await Promise.all([fill(proxyBox, '/providers/proxies', proxyCard, 'proxy providers'),
      fill(ruleBox, '/providers/rules', ruleCard, 'rule providers')]);
  }

  load();
}
