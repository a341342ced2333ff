// Off the page's thread: reads the connection snapshot stream, keeps the
// rows, filters and sorts them, and hands the page only the rows in view.

let rows = [];
let previous = new Map();
let shown = [];
let filter = '';
let sortKey = 'startMs';
let paused = false;
let view = { first: 0, count: 60 };
let socket = null;
let url = '';
let retry = 500;

function describe(c) {
  const m = c.metadata || {};
  const dest = m.host || m.sniffHost || m.destinationIP || '';
  const prev = previous.get(c.id);
  const download = c.download || 0;
  return {
    id: c.id,
    host: `${dest}:${m.destinationPort || ''}`,
    network: m.network || '',
    chains: (c.chains || []).slice().reverse().join(' → '),
    rule: c.rule ? (c.rulePayload ? `${c.rule}(${c.rulePayload})` : c.rule) : '',
    source: `${m.sourceIP || ''}:${m.sourcePort || ''}`,
    process: m.process || '',
    upload: c.upload || 0,
    download,
    speed: prev ? Math.max(0, download - prev.download) : 0,
    start: c.start,
    startMs: Date.parse(c.start) || 0,
  };
}

function refilter() {
  shown = filter
    ? rows.filter((r) => `${r.host} ${r.chains} ${r.rule} ${r.process} ${r.source} ${r.network}`.toLowerCase().includes(filter))
    : rows.slice();
  if (sortKey === 'host') shown.sort((a, b) => (a.host < b.host ? -1 : a.host > b.host ? 1 : 0));
  else shown.sort((a, b) => b[sortKey] - a[sortKey]);
}

function send() {
  const first = Math.min(view.first, Math.max(0, shown.length - 1));
  postMessage({ type: 'window', total: rows.length, matching: shown.length, first: view.first, rows: shown.slice(first, first + view.count) });
}

function open() {
  socket = new WebSocket(url);
  socket.onopen = () => {
    retry = 500;
    postMessage({ type: 'state', up: true });
  };
  socket.onmessage = (e) => {
    if (paused) return;
    let snap;
    try {
      snap = JSON.parse(e.data);
    } catch {
      return;
    }
    const next = new Map();
    rows = (snap.connections || []).map((c) => {
      const r = describe(c);
      next.set(r.id, r);
      return r;
    });
    previous = next;
    refilter();
    send();
  };
  socket.onclose = () => {
    if (!url) return;
    postMessage({ type: 'state', up: false });
    setTimeout(open, retry);
    retry = Math.min(retry * 2, 8000);
  };
}

onmessage = (e) => {
  const m = e.data;
  if (m.type === 'start') {
    url = m.url;
    open();
  } else if (m.type === 'stop') {
    url = '';
    if (socket) socket.close();
  } else if (m.type === 'view') {
    const changed = m.filter !== filter || m.sortKey !== sortKey;
    filter = m.filter;
    sortKey = m.sortKey;
    paused = m.paused;
    view = { first: m.first, count: m.count };
    if (changed) refilter();
    send();
  } else if (m.type === 'closed') {
    rows = rows.filter((r) => r.id !== m.id);
    refilter();
    send();
  }
};
