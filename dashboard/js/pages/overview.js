// Live traffic graph, memory, connection count and the routing mode.
import { api, stream } from '../api.js';
import { el, bytes, rate, errorBox, toast } from '../util.js';

const kPoints = 90;
const kModes = ['rule', 'global', 'direct'];

// A round top for the scale (a power of two of a binary unit), so that the
// quarter lines read as round rates.
function niceMax(v) {
  const unit = 1024 ** Math.floor(Math.log(v) / Math.log(1024));
  let step = 1;
  while (step * unit < v) step *= 2;
  return step * unit;
}

function drawGraph(canvas, up, down) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  const style = getComputedStyle(document.documentElement);
  const max = niceMax(Math.max(1024, ...up, ...down) * 1.1);
  g.strokeStyle = style.getPropertyValue('--line');
  g.fillStyle = style.getPropertyValue('--muted');
  g.font = '11px system-ui, sans-serif';
  g.lineWidth = 1;
  for (let i = 1; i <= 3; i++) {
    const y = Math.round(h - (h * i) / 4) + 0.5;
    g.beginPath();
    g.moveTo(0, y);
    g.lineTo(w, y);
    g.stroke();
    g.fillText(rate((max * i) / 4), 4, y - 3);
  }
  const plot = (series, colour) => {
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    const step = w / (kPoints - 1);
    const offset = kPoints - series.length;
    series.forEach((v, i) => {
      const x = (i + offset) * step;
      const y = h - (v / max) * h;
      if (i === 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    });
    g.stroke();
  };
  plot(down, style.getPropertyValue('--down'));
  plot(up, style.getPropertyValue('--up'));
}

export function mount(root) {
  const stat = (label) => {
    const value = el('div.value', {}, '–');
    return [el('div.card.stat', {}, el('div.label', {}, label), value), value];
  };
  const [upCard, upV] = stat('Upload');
  const [downCard, downV] = stat('Download');
  const [upTotCard, upTotV] = stat('Uploaded');
  const [downTotCard, downTotV] = stat('Downloaded');
  const [memCard, memV] = stat('Memory');
  const [connCard, connV] = stat('Connections');
  upV.id = 'stat-up';
  downV.id = 'stat-down';
  memV.id = 'stat-memory';
  connV.id = 'stat-connections';

  const modeButtons = kModes.map((m) =>
    el('button', { type: 'button', 'aria-pressed': 'false', 'data-mode': m, onclick: () => setMode(m) }, m[0].toUpperCase() + m.slice(1)));
  const modeNote = el('span.muted');
  const canvas = el('canvas.graph', { role: 'img', 'aria-label': 'Upload and download over the last minute and a half' });
  root.append(
    el('h1', {}, 'Overview'),
    el('div.cards', {}, upCard, downCard, upTotCard, downTotCard, memCard, connCard),
    el('div.card', {},
      el('div.bar', {}, el('h2.grow', {}, 'Traffic'),
        el('div.legend', {}, el('span', {}, el('i', { style: 'background:var(--up)' }), 'upload'),
          el('span', {}, el('i', { style: 'background:var(--down)' }), 'download'))),
      canvas),
    el('div.card', {}, el('div.bar', {}, el('h2', {}, 'Mode'),
      el('div.seg', { role: 'group', 'aria-label': 'Routing mode' }, modeButtons), modeNote)),
  );

  const showMode = (mode) => {
    for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
  };
  async function setMode(m) {
    try {
      await api('PATCH', '/configs', { mode: m });
      showMode(m);
    } catch (e) {
      toast(`Mode not changed: ${e.message}`);
    }
  }
  api('GET', '/configs').then((c) => showMode(String(c.mode).toLowerCase()),
    (e) => root.prepend(errorBox('Settings unavailable', e)));

  const up = [];
  const down = [];
  let frame = 0;
  const redraw = () => {
    frame = 0;
    drawGraph(canvas, up, down);
  };
  const stops = [
    stream('/traffic', (t) => {
      up.push(t.up);
      down.push(t.down);
      if (up.length > kPoints) up.shift(), down.shift();
      upV.textContent = rate(t.up);
      downV.textContent = rate(t.down);
      upTotV.textContent = bytes(t.upTotal);
      downTotV.textContent = bytes(t.downTotal);
      if (!frame) frame = requestAnimationFrame(redraw);
    }),
    stream('/memory', (m) => {
      if (m.inuse) memV.textContent = bytes(m.inuse);
    }),
    stream('/connections?interval=2000', (s) => {
      connV.textContent = String((s.connections || []).length);
      if (s.memory) memV.textContent = bytes(s.memory);
    }),
  ];
  const onResize = () => drawGraph(canvas, up, down);
  window.addEventListener('resize', onResize);
  const scheme = matchMedia('(prefers-color-scheme: dark)');
  scheme.addEventListener('change', onResize);
  requestAnimationFrame(redraw);
  return () => {
    stops.forEach((s) => s());
    cancelAnimationFrame(frame);
    window.removeEventListener('resize', onResize);
    scheme.removeEventListener('change', onResize);
  };
}
