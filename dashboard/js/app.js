// The page shell: picks the page from the address's fragment, mounts it into
// <main> and unmounts the previous one (which ends its streams).
import { loadController, controller, api, ApiError } from './api.js';
import { toast } from './util.js';

const kPages = ['overview', 'proxies', 'connections', 'rules', 'providers', 'logs', 'settings', 'connect'];
const main = document.getElementById('main');
let unmount = null;
let generation = 0;

function showController() {
  const c = controller();
  document.getElementById('controller-name').textContent = (c.url || location.origin).replace(/^https?:\/\//, '');
}

async function route() {
  const name = location.hash.replace(/^#\/?/, '').split('?')[0] || 'overview';
  const page = kPages.includes(name) ? name : 'overview';
  const mine = ++generation;
  if (unmount) unmount();
  unmount = null;
  for (const a of document.querySelectorAll('#nav a'))
    if (a.dataset.page === page) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  const module = await import(`./pages/${page}.js`);
  if (mine !== generation) return;
  main.replaceChildren();
  document.title = `Quorvex · ${page[0].toUpperCase()}${page.slice(1)}`;
  unmount = module.mount(main) || null;
  main.dataset.page = page;
}

async function start() {
  loadController();
  showController();
  window.addEventListener('hashchange', route);
  window.addEventListener('quorvex:controller', showController);
  // Links the desktop runner received from another launch.
  window.addEventListener('quorvex:link', (e) => toast(`Link received: ${e.detail}`));
  // Without an address, ask first; the page renders at once and turns to
  // the connect page if the controller refuses us.
  if (!controller().url && !location.protocol.startsWith('http')) location.hash = '#/connect';
  route();
  api('GET', '/').catch((e) => {
    if (e instanceof ApiError && (e.status === 401 || e.status === 0)) location.hash = '#/connect';
  });
}

start();
