// The kernel log as it happens: level filter, search, pause.
import { stream } from '../api.js';
import { el, debounce } from '../util.js';

const kKeep = 2000;
const kLevels = ['debug', 'info', 'warning', 'error'];

export function mount(root) {
  let lines = [];
  let pending = [];
  let paused = false;
  let filter = '';
  let level = localStorage.getItem('quorvex.logs.level') || 'info';
  let stop = null;
  let frame = 0;

  const levelSel = el('select', { 'aria-label': 'Lowest level shown', id: 'log-level' },
    kLevels.map((l) => el('option', { value: l, selected: l === level }, l)));
  levelSel.addEventListener('change', () => {
    level = levelSel.value;
    localStorage.setItem('quorvex.logs.level', level);
    lines = [];
    connect();
    draw();
  });
  const search = el('input', { type: 'search', placeholder: 'Search', 'aria-label': 'Search the log', id: 'log-search' });
  search.addEventListener('input', debounce(() => {
    filter = search.value.trim().toLowerCase();
    draw();
  }, 120));
  const pause = el('button', { type: 'button', 'aria-pressed': 'false', id: 'log-pause' }, 'Pause');
  pause.addEventListener('click', () => {
    paused = !paused;
    pause.setAttribute('aria-pressed', String(paused));
    pause.textContent = paused ? 'Resume' : 'Pause';
    if (!paused) flush();
  });
  const clear = el('button', { type: 'button', onclick: () => ((lines = []), draw()) }, 'Clear');
  const note = el('span.muted');
  const box = el('div.log', { id: 'log', tabindex: '0', role: 'log', 'aria-label': 'Kernel log' });
  root.append(el('div.bar', {}, el('h1', { style: 'margin:0' }, 'Logs'), note, el('span.grow'), levelSel, search, pause, clear), box);

  const line = (l) => el('div', {}, el(`span.lv.lv-${l.type}`, {}, l.type), ' ', el('span.muted', {}, l.time), ' ', l.payload);
  const matches = (l) => !filter || l.payload.toLowerCase().includes(filter);

  function draw() {
    box.replaceChildren(...lines.filter(matches).map(line));
    box.scrollTop = box.scrollHeight;
  }

  function flush() {
    frame = 0;
    if (paused || !pending.length) return;
    const stick = box.scrollTop + box.clientHeight >= box.scrollHeight - 40;
    lines.push(...pending);
    const fresh = pending.filter(matches).map(line);
    pending = [];
    if (lines.length > kKeep) {
      lines.splice(0, lines.length - kKeep);
      draw();
      return;
    }
    box.append(...fresh);
    if (stick) box.scrollTop = box.scrollHeight;
  }

  function connect() {
    if (stop) stop();
    stop = stream(`/logs?level=${level}`, (m) => {
      pending.push({ type: m.type, payload: m.payload, time: new Date().toLocaleTimeString() });
      if (pending.length > kKeep) pending.splice(0, pending.length - kKeep);
      if (!frame) frame = requestAnimationFrame(flush);
    }, (up) => {
      note.textContent = up ? '' : 'reconnecting…';
    });
  }

  connect();
  return () => {
    if (stop) stop();
    cancelAnimationFrame(frame);
  };
}
