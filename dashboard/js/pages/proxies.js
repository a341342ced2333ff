// Groups with their members: pick one, test a group's or one proxy's delay,
// sort by delay.
import { api, enc } from '../api.js';
import { el, errorBox, toast, delayClass } from '../util.js';

const kDefaultTestUrl = 'https://www.gstatic.com/generate_204';
const kSortKey = 'quorvex.proxies.sort';

function lastDelay(p) {
  const h = p && p.history;
  return h && h.length ? h[h.length - 1].delay : undefined;
}

function delayText(ms) {
  if (ms === undefined) return 'test';
  return ms ? `${ms} ms` : 'timeout';
}

export function mount(root) {
  let proxies = {};
  let sortByDelay = localStorage.getItem(kSortKey) === '1';
  let alive = true;
  const list = el('div');
  const sortBox = el('input', { type: 'checkbox', id: 'sort-delay', checked: sortByDelay });
  sortBox.addEventListener('change', () => {
    sortByDelay = sortBox.checked;
    localStorage.setItem(kSortKey, sortByDelay ? '1' : '0');
    render();
  });
  root.append(
    el('div.bar', {}, el('h1.grow', {}, 'Proxies'),
      el('label', {}, sortBox, ' Sort by delay'),
      el('button', { type: 'button', onclick: load }, 'Refresh')),
    list);

  async function load() {
    try {
      const [own, providers] = await Promise.all([
        api('GET', '/proxies'),
        api('GET', '/providers/proxies').catch(() => ({ providers: {} })),
      ]);
      // Members that come from providers are listed only there.
      const all = {};
      for (const prov of Object.values(providers.providers || {}))
        for (const p of prov.proxies || []) all[p.name] = p;
      Object.assign(all, own.proxies || {});
      proxies = all;
      if (alive) render();
    } catch (e) {
      list.replaceChildren(errorBox('Proxies unavailable', e));
    }
  }

  function groups() {
    const global = proxies.GLOBAL;
    const order = global && global.all ? global.all : Object.keys(proxies);
    const out = order.filter((n) => proxies[n] && proxies[n].all && !proxies[n].hidden);
    if (global) out.push('GLOBAL');
    for (const n of Object.keys(proxies))
      if (proxies[n].all && !out.includes(n) && !proxies[n].hidden) out.push(n);
    return out;
  }

  function render() {
    const names = groups();
    if (!names.length) {
      list.replaceChildren(el('p.muted', {}, 'This profile has no proxy groups.'));
      return;
    }
    list.replaceChildren(...names.map(groupCard));
  }

  function groupCard(name) {
    const g = proxies[name];
    let members = [...g.all];
    if (sortByDelay) {
      const key = (m) => {
        const d = lastDelay(proxies[m]);
        return d ? d : d === 0 ? 1e9 : 1e8;
      };
      members.sort((a, b) => key(a) - key(b));
    }
    const testButton = el('button', { type: 'button', 'data-test-group': name }, 'Test delay');
    testButton.addEventListener('click', () => testGroup(name, testButton));
    const selectable = g.type !== 'LoadBalance';
    return el('section.card', { 'data-group': name, 'aria-label': name },
      el('div.group-head', {},
        el('h2', {}, name), el('span.muted', {}, g.type),
        el('span.now.grow', {}, g.now ? `→ ${g.now}` : ''),
        testButton),
      el('div.members', { role: selectable ? 'radiogroup' : 'list', 'aria-label': `${name} members` },
        members.map((m) => memberCard(name, g, m, selectable))));
  }

  function memberCard(group, g, member, selectable) {
    const p = proxies[member] || {};
    const d = lastDelay(p);
    const delay = el(`button.delay.${delayClass(d) || 'none'}`, {
      type: 'button', title: `Test ${member}`, 'aria-label': `Test the delay of ${member}`, 'data-test-proxy': member,
      style: 'border:0;padding:0;background:none',
    }, delayText(d));
    delay.addEventListener('click', () => testProxy(member, g, delay));
    const pick = el('button', {
      type: 'button', role: selectable ? 'radio' : undefined, 'aria-checked': String(g.now === member),
      'data-member': member, style: 'border:0;padding:0;background:none;text-align:left;cursor:pointer',
      onclick: () => select(group, member),
      disabled: !selectable,
    }, el('span.name', {}, member));
    return el('div.member', { 'aria-checked': String(g.now === member) },
      pick, el('div.meta', {}, el('span', {}, p.type || ''), delay));
  }

  async function select(group, member) {
    try {
      await api('PUT', `/proxies/${enc(group)}`, { name: member });
      await load();
    } catch (e) {
      toast(`${group}: ${e.message}`);
    }
  }

  async function testGroup(name, button) {
    const g = proxies[name];
    button.disabled = true;
    button.textContent = 'Testing…';
    try {
      const url = g.testUrl || kDefaultTestUrl;
      await api('GET', `/group/${enc(name)}/delay?url=${enc(url)}&timeout=5000`);
    } catch (e) {
      toast(`${name}: ${e.message}`);
    }
    await load();
  }

  async function testProxy(member, g, node) {
    node.textContent = '…';
    const url = g.testUrl || kDefaultTestUrl;
    try {
      const r = await api('GET', `/proxies/${enc(member)}/delay?url=${enc(url)}&timeout=5000`);
      node.textContent = `${r.delay} ms`;
    } catch (e) {
      node.textContent = e.status === 504 ? 'timeout' : 'failed';
      node.title = e.message;
    }
    await load();
  }

  load();
  return () => {
    alive = false;
  };
}
