// Small DOM and formatting helpers shared by the pages.

// el('button.primary', {onclick}, 'text', child...)
export function el(selector, attrs = {}, ...children) {
  const [tag, ...classes] = selector.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'text') node.textContent = v;
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];
export function bytes(n) {
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1024 && u < kUnits.length - 1) {
    v /= 1024;
    u++;
  }
  return (u === 0 ? v.toFixed(0) : v.toFixed(v < 10 ? 2 : 1)) + ' ' + kUnits[u];
}

export const rate = (n) => bytes(n) + '/s';

export function since(time) {
  const s = Math.max(0, Math.floor((Date.now() - Date.parse(time)) / 1000));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
  return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
}

export function toast(text) {
  const box = document.getElementById('toast');
  const item = el('div', { text });
  box.append(item);
  setTimeout(() => item.remove(), 4000);
}

// The answer of a route that failed, shown where its content would be.
export function errorBox(what, err) {
  return el('div.error', { role: 'alert' }, `${what}: ${err.message || err}`);
}

export function debounce(fn, ms) {
  let t = 0;
  return (...a) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...a), ms);
  };
}

// Delay text and colour class; 0 or missing means untested or failed.
export function delayClass(ms) {
  if (!ms) return '';
  return ms < 300 ? 'good' : ms < 800 ? 'warn' : 'bad';
}
