// Live connections from the snapshot stream. Only the rows in view are in the
// document, so thousands of connections scroll as smoothly as ten.
import { api, stream, enc } from '../api.js';
import { el, bytes, rate, since, toast, debounce } from '../util.js';

const kRow = 30;
const kColumns = [
  { key: 'host', label: 'Host', width: '24%' },
  { key: 'network', label: 'Net', width: '52px' },
  { key: 'chains', label: 'Chain', width: '16%' },
  { key: 'rule', label: 'Rule', width: '16%' },
  { key: 'source', label: 'Source', width: '12%' },
  { key: 'upload', label: 'Up', width: '80px', num: true },
  { key: 'download', label: 'Down', width: '80px', num: true },
  { key: 'speed', label: 'Speed ↓', width: '86px', num: true },
  { key: 'start', label: 'Time', width: '70px', num: true },
  { key: 'close', label: '', width: '64px' },
];

function describe(c, previous) {
  const m = c.metadata || {};
  const dest = m.host || m.sniffHost || m.destinationIP || '';
  const prev = previous.get(c.id);
  return {
    id: c.id,
    host: `${dest}:${m.destinationPort || ''}`,
    network: m.network || '',
    chains: (c.chains || []).slice().reverse().join(' → '),
    rule: c.rule ? (c.rulePayload ? `${c.rule}(${c.rulePayload})` : c.rule) : '',
    source: `${m.sourceIP || ''}:${m.sourcePort || ''}`,
    process: m.process || '',
    upload: c.upload || 0,
    download: c.download || 0,
    speed: prev ? Math.max(0, (c.download || 0) - prev.download) : 0,
    start: c.start,
    startMs: Date.parse(c.start) || 0,
  };
}

export function mount(root) {
  let rows = [];
  let shown = [];
  let previous = new Map();
  let filter = '';
  let sortKey = 'startMs';
  let paused = false;
  const count = el('span.muted', { id: 'conn-count' }, '');
  const search = el('input', { type: 'search', placeholder: 'Search host, chain, rule, process', 'aria-label': 'Search connections' });
  search.addEventListener('input', debounce(() => {
    filter = search.value.trim().toLowerCase();
    refilter();
  }, 120));
  const pause = el('button', { type: 'button', 'aria-pressed': 'false' }, 'Pause');
  pause.addEventListener('click', () => {
    paused = !paused;
    pause.setAttribute('aria-pressed', String(paused));
    pause.textContent = paused ? 'Resume' : 'Pause';
  });
  const closeAll = el('button.danger', { type: 'button', id: 'close-all' }, 'Close all');
  closeAll.addEventListener('click', async () => {
    try {
      await api('DELETE', '/connections');
    } catch (e) {
      toast(`Not closed: ${e.message}`);
    }
  });
  const status = el('div');

  const head = el('tr', {}, kColumns.map((c) => {
    const th = el(`th${c.num ? '.num' : ''}`, { style: `width:${c.width}`, scope: 'col' }, c.label);
    const sortable = { upload: 'upload', download: 'download', speed: 'speed', start: 'startMs', host: 'host' }[c.key];
    if (sortable) {
      th.tabIndex = 0;
      th.setAttribute('aria-sort', 'none');
      const pick = () => {
        sortKey = sortable;
        for (const h of head.children) h.setAttribute('aria-sort', 'none');
        th.setAttribute('aria-sort', 'descending');
        refilter();
      };
      th.addEventListener('click', pick);
      th.addEventListener('keydown', (e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), pick()));
    }
    return th;
  }));
  const body = el('tbody');
  const table = el('table', {}, el('thead', {}, head), body);
  const scroller = el('div.vscroll', { id: 'connections', tabindex: '0', 'aria-label': 'Connections' }, table);
  let frame = 0;
  scroller.addEventListener('scroll', () => {
    if (!frame) frame = requestAnimationFrame(draw);
  }, { passive: true });

  root.append(
    el('div.bar', {}, el('h1', { style: 'margin:0' }, 'Connections'), count, el('span.grow'), search, pause, closeAll),
    status, scroller);

  function refilter() {
    shown = filter
      ? rows.filter((r) => `${r.host} ${r.chains} ${r.rule} ${r.process} ${r.source} ${r.network}`.toLowerCase().includes(filter))
      : rows.slice();
    const k = sortKey;
    if (k === 'host') shown.sort((a, b) => a.host.localeCompare(b.host));
    else shown.sort((a, b) => b[k] - a[k]);
    count.textContent = filter ? `${shown.length} of ${rows.length}` : `${rows.length}`;
    if (!frame) frame = requestAnimationFrame(draw);
  }

  function cell(text, num, title) {
    return el(`td${num ? '.num' : ''}`, { title }, text);
  }

  function draw() {
    frame = 0;
    const headHeight = head.offsetHeight || kRow;
    const first = Math.max(0, Math.floor(scroller.scrollTop / kRow) - 5);
    const visible = Math.ceil((scroller.clientHeight - headHeight) / kRow) + 10;
    const last = Math.min(shown.length, first + visible);
    const out = [];
    if (first > 0) out.push(el('tr', { style: `height:${first * kRow}px`, 'aria-hidden': 'true' }));
    for (let i = first; i < last; i++) {
      const r = shown[i];
      const close = el('button', { type: 'button', 'data-close': r.id, 'aria-label': `Close ${r.host}`, style: 'padding:1px 8px' }, 'Close');
      close.addEventListener('click', () => closeOne(r.id));
      out.push(el('tr', { 'data-id': r.id },
        cell(r.host, false, r.process ? `${r.host} (${r.process})` : r.host), cell(r.network), cell(r.chains, false, r.chains),
        cell(r.rule, false, r.rule), cell(r.source), cell(bytes(r.upload), true), cell(bytes(r.download), true),
        cell(rate(r.speed), true), cell(since(r.start), true), el('td', {}, close)));
    }
    if (last < shown.length) out.push(el('tr', { style: `height:${(shown.length - last) * kRow}px`, 'aria-hidden': 'true' }));
    body.replaceChildren(...out);
  }

  async function closeOne(id) {
    try {
      await api('DELETE', `/connections/${enc(id)}`);
      rows = rows.filter((r) => r.id !== id);
      refilter();
    } catch (e) {
      toast(`Not closed: ${e.message}`);
    }
  }

  const stop = stream('/connections?interval=1000', (snap) => {
    if (paused) return;
    status.replaceChildren();
    const next = new Map();
    rows = (snap.connections || []).map((c) => {
      const r = describe(c, previous);
      next.set(r.id, r);
      return r;
    });
    previous = next;
    refilter();
  }, (up) => {
    if (!up) status.replaceChildren(el('div.error', { role: 'alert' }, 'The connection stream dropped; reconnecting…'));
  });
  return () => {
    stop();
    cancelAnimationFrame(frame);
  };
}
