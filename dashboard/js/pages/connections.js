// Live connections. A worker reads the snapshot stream, filters and sorts;
// the page holds only the rows in view, in a fixed pool of table rows, so
// thousands of connections scroll as smoothly as ten.
import { api, streamUrl, enc } from '../api.js';
import { el, bytes, rate, since, toast, debounce } from '../util.js';

const kRow = 30;
const kSpare = 8;  // rows drawn above and below the visible ones
const kColumns = [
  { key: 'host', label: 'Host', width: '24%', sort: 'host' },
  { key: 'network', label: 'Net', width: '52px' },
  { key: 'chains', label: 'Chain', width: '16%' },
  { key: 'rule', label: 'Rule', width: '16%' },
  { key: 'source', label: 'Source', width: '12%' },
  { key: 'upload', label: 'Up', width: '80px', num: true, sort: 'upload', fmt: bytes },
  { key: 'download', label: 'Down', width: '80px', num: true, sort: 'download', fmt: bytes },
  { key: 'speed', label: 'Speed ↓', width: '86px', num: true, sort: 'speed', fmt: rate },
  { key: 'start', label: 'Time', width: '70px', num: true, sort: 'startMs', fmt: since },
];

export function mount(root) {
  let filter = '';
  let sortKey = 'startMs';
  let paused = false;
  let matching = 0;
  let windowFirst = 0;
  let windowRows = [];
  let frame = 0;

  const worker = new Worker(new URL('./connections-worker.js', import.meta.url), { type: 'module' });
  const count = el('span.muted', { id: 'conn-count' }, '');
  const search = el('input', { type: 'search', placeholder: 'Search host, chain, rule, process', 'aria-label': 'Search connections' });
  search.addEventListener('input', debounce(() => {
    filter = search.value.trim().toLowerCase();
    ask();
  }, 120));
  const pause = el('button', { type: 'button', 'aria-pressed': 'false' }, 'Pause');
  pause.addEventListener('click', () => {
    paused = !paused;
    pause.setAttribute('aria-pressed', String(paused));
    pause.textContent = paused ? 'Resume' : 'Pause';
    ask();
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
    if (c.sort) {
      th.tabIndex = 0;
      th.setAttribute('aria-sort', c.sort === sortKey ? 'descending' : 'none');
      const pick = () => {
        sortKey = c.sort;
        for (const h of head.children) if (h.hasAttribute('aria-sort')) h.setAttribute('aria-sort', 'none');
        th.setAttribute('aria-sort', c.sort === 'host' ? 'ascending' : 'descending');
        ask();
      };
      th.addEventListener('click', pick);
      th.addEventListener('keydown', (e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), pick()));
    }
    return th;
  }), el('th', { style: 'width:76px', scope: 'col' }, el('span', { class: 'skip' }, 'Close')));

  const top = el('tr', { 'aria-hidden': 'true' });
  const bottom = el('tr', { 'aria-hidden': 'true' });
  const pool = [];
  const body = el('tbody', {}, top, bottom);
  const table = el('table', {}, el('thead', {}, head), body);
  const scroller = el('div.vscroll', { id: 'connections', tabindex: '0', 'aria-label': 'Connections' }, table);
  scroller.addEventListener('scroll', () => {
    ask();
    schedule();
  }, { passive: true });
  root.append(
    el('div.bar', {}, el('h1', { style: 'margin:0' }, 'Connections'), count, el('span.grow'), search, pause, closeAll),
    status, scroller);

  function visibleRange() {
    const first = Math.max(0, Math.floor(scroller.scrollTop / kRow) - kSpare);
    const n = Math.ceil(scroller.clientHeight / kRow) + 2 * kSpare;
    return [first, n];
  }

  function ask() {
    const [first, n] = visibleRange();
    worker.postMessage({ type: 'view', filter, sortKey, paused, first, count: n });
  }

  function schedule() {
    if (!frame) frame = requestAnimationFrame(draw);
  }

  function row() {
    const cells = kColumns.map((c) => el(`td${c.num ? '.num' : ''}`));
    const close = el('button', { type: 'button', style: 'padding:1px 8px' }, 'Close');
    close.addEventListener('click', () => closeOne(close.dataset.close));
    const tr = el('tr', {}, cells, el('td', {}, close));
    tr.cells_ = cells;
    tr.close_ = close;
    return tr;
  }

  function fill(tr, r) {
    tr.dataset.id = r.id;
    kColumns.forEach((c, i) => {
      const text = c.fmt ? c.fmt(r[c.key]) : r[c.key];
      const td = tr.cells_[i];
      if (td.textContent !== text) td.textContent = text;
    });
    tr.cells_[0].title = r.process ? `${r.host} (${r.process})` : r.host;
    tr.cells_[2].title = r.chains;
    tr.close_.dataset.close = r.id;
    tr.close_.setAttribute('aria-label', `Close ${r.host}`);
  }

  function draw() {
    frame = 0;
    count.textContent = filter ? `${matching} of ${total}` : String(total);
    const [first, n] = visibleRange();
    const start = Math.max(first, windowFirst);
    const end = Math.min(matching, first + n, windowFirst + windowRows.length);
    while (pool.length < Math.max(0, end - start)) {
      const tr = row();
      pool.push(tr);
    }
    const used = Math.max(0, end - start);
    for (let i = 0; i < pool.length; i++) {
      const tr = pool[i];
      if (i < used) {
        fill(tr, windowRows[start - windowFirst + i]);
        if (!tr.isConnected || tr.previousSibling !== (i ? pool[i - 1] : top)) bottom.before(tr);
      } else if (tr.isConnected) {
        tr.remove();
        delete tr.dataset.id;
      }
    }
    top.style.height = `${start * kRow}px`;
    bottom.style.height = `${Math.max(0, matching - start - used) * kRow}px`;
  }

  let total = 0;
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'state') {
      status.replaceChildren(m.up ? '' : el('div.error', { role: 'alert' }, 'The connection stream dropped; reconnecting…'));
      return;
    }
    total = m.total;
    matching = m.matching;
    windowFirst = m.first;
    windowRows = m.rows;
    schedule();
  };

  async function closeOne(id) {
    try {
      await api('DELETE', `/connections/${enc(id)}`);
      worker.postMessage({ type: 'closed', id });
    } catch (e) {
      toast(`Not closed: ${e.message}`);
    }
  }

  worker.postMessage({ type: 'start', url: streamUrl('/connections?interval=1000') });
  ask();
  return () => {
    worker.postMessage({ type: 'stop' });
    worker.terminate();
    cancelAnimationFrame(frame);
  };
}
