// Live settings of the running kernel: ports, LAN access, log level, TUN,
// and reloading the profile.
import { api } from '../api.js';
import { el, errorBox, toast } from '../util.js';

const kPorts = [['mixed-port', 'Mixed port'], ['port', 'HTTP port'], ['socks-port', 'SOCKS port']];
const kLevels = ['debug', 'info', 'warning', 'error', 'silent'];

export function mount(root) {
  const box = el('div');
  root.append(el('h1', {}, 'Settings'), box);

  async function patch(body, what) {
    try {
      await api('PATCH', '/configs', body);
      toast(`${what} saved`);
    } catch (e) {
      toast(`${what} not saved: ${e.message}`);
    }
    load();
  }

  function render(c) {
    const ports = kPorts.map(([key, label]) => {
      const input = el('input', { type: 'number', min: '0', max: '65535', id: `set-${key}`, value: String(c[key] || 0) });
      const save = () => {
        const v = Number(input.value);
        if (Number.isInteger(v) && v >= 0 && v <= 65535 && v !== c[key]) patch({ [key]: v }, label);
      };
      input.addEventListener('change', save);
      return [el('label', { for: `set-${key}` }, label), input];
    });
    const check = (id, checked, label, onchange) => {
      const input = el('input', { type: 'checkbox', id, checked: !!checked });
      input.addEventListener('change', () => onchange(input.checked));
      return [el('label', { for: id }, label), el('div', {}, input)];
    };
    const level = el('select', { id: 'set-log-level' }, kLevels.map((l) => el('option', { value: l, selected: l === c['log-level'] }, l)));
    level.addEventListener('change', () => patch({ 'log-level': level.value }, 'Log level'));
    const tun = c.tun || {};

    const path = el('input', { type: 'text', id: 'reload-path', placeholder: 'the kernel\'s configuration file', 'aria-label': 'Profile path' });
    const reload = el('button.primary', { type: 'button', id: 'reload' }, 'Reload profile');
    reload.addEventListener('click', async () => {
      reload.disabled = true;
      try {
        await api('PUT', '/configs?force=true', { path: path.value.trim(), payload: '' });
        toast('Profile reloaded');
      } catch (e) {
        toast(`Not reloaded: ${e.message}`);
      }
      reload.disabled = false;
      load();
    });
    const flush = (what, route) => {
      const b = el('button', { type: 'button' }, what);
      b.addEventListener('click', async () => {
        try {
          await api('POST', route);
          toast(`${what}: done`);
        } catch (e) {
          toast(`${what}: ${e.message}`);
        }
      });
      return b;
    };

    box.replaceChildren(
      el('section.card', {}, el('h2', { style: 'margin-bottom:12px' }, 'Inbound'),
        el('div.form', {}, ports.flat(),
          check('set-allow-lan', c['allow-lan'], 'Allow LAN', (v) => patch({ 'allow-lan': v }, 'Allow LAN')),
          el('label', {}, 'Bind address'), el('div', {}, c['bind-address'] || '*'))),
      el('section.card', {}, el('h2', { style: 'margin-bottom:12px' }, 'Kernel'),
        el('div.form', {},
          el('label', { for: 'set-log-level' }, 'Log level'), level,
          check('set-tun', tun.enable, 'TUN', (v) => patch({ tun: { enable: v } }, 'TUN')),
          tun.enable ? [el('label', {}, 'TUN device'), el('div', {}, `${tun.device || ''} (${tun.stack || ''})`)] : [],
          check('set-ipv6', c.ipv6, 'IPv6', (v) => patch({ ipv6: v }, 'IPv6')),
          check('set-sniffing', c.sniffing, 'Sniffing', (v) => patch({ sniffing: v }, 'Sniffing')))),
      el('section.card', {}, el('h2', { style: 'margin-bottom:12px' }, 'Profile'),
        el('div.bar', {}, path, reload),
        el('div.bar', {}, flush('Flush DNS cache', '/cache/dns/flush'), flush('Flush fake-IP pool', '/cache/fakeip/flush'))),
    );
  }

  async function load() {
    try {
      render(await api('GET', '/configs'));
    } catch (e) {
      box.replaceChildren(errorBox('Settings unavailable', e));
    }
  }

  load();
}
