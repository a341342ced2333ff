// The rule list with hit counts; a rule can be switched off and on.
import { api } from '../api.js';
import { el, errorBox, toast, debounce } from '../util.js';

const kMaxRows = 2000;

export function mount(root) {
  let rules = [];
  let filter = '';
  const search = el('input', { type: 'search', placeholder: 'Search type, payload, proxy', 'aria-label': 'Search rules' });
  search.addEventListener('input', debounce(() => {
    filter = search.value.trim().toLowerCase();
    render();
  }, 120));
  const count = el('span.muted');
  const box = el('div');
  root.append(
    el('div.bar', {}, el('h1', { style: 'margin:0' }, 'Rules'), count, el('span.grow'), search,
      el('button', { type: 'button', onclick: load }, 'Refresh')),
    box);

  async function load() {
    try {
      rules = (await api('GET', '/rules')).rules || [];
      render();
    } catch (e) {
      box.replaceChildren(errorBox('Rules unavailable', e));
    }
  }

  async function toggle(rule, disabled) {
    try {
      await api('PATCH', '/rules/disable', { [String(rule.index)]: disabled });
      await load();
    } catch (e) {
      toast(`Rule ${rule.index}: ${e.message}`);
    }
  }

  function render() {
    const shown = filter
      ? rules.filter((r) => `${r.type} ${r.payload} ${r.proxy}`.toLowerCase().includes(filter))
      : rules;
    count.textContent = filter ? `${shown.length} of ${rules.length}` : String(rules.length);
    const rows = shown.slice(0, kMaxRows).map((r) => {
      const x = r.extra;
      const off = x && x.disabled;
      const sw = x
        ? el('input', {
            type: 'checkbox', checked: !off, 'aria-label': `Rule ${r.index} enabled`, 'data-rule': String(r.index),
            onchange: (e) => toggle(r, !e.target.checked),
          })
        : '';
      return el(`tr${off ? '.disabled' : ''}`, { 'data-index': String(r.index) },
        el('td.num', {}, String(r.index)), el('td', {}, r.type), el('td', { title: r.payload }, r.payload),
        el('td', {}, r.proxy), el('td.num', {}, r.size >= 0 ? String(r.size) : ''),
        el('td.num', {}, x ? String(x.hitCount) : ''), el('td.num', {}, x ? String(x.missCount) : ''), el('td', {}, sw));
    });
    const more = shown.length > kMaxRows ? el('p.muted', {}, `${shown.length - kMaxRows} more; narrow the search.`) : '';
    box.replaceChildren(el('div.card', { style: 'padding:0;overflow:auto' },
      el('table', { id: 'rules' },
        el('thead', {}, el('tr', {},
          ['#', 'Type', 'Payload', 'Proxy', 'Size', 'Hits', 'Misses', 'On'].map((h, i) =>
            el(`th${[0, 4, 5, 6].includes(i) ? '.num' : ''}`, { scope: 'col' }, h)))),
        el('tbody', {}, rows))), more);
  }

  load();
}
