// Drives the dashboard in Debian's headless Chromium for the end-to-end
// tests: node drive.mjs SCENARIO BASE_URL SECRET SHOT_DIR [ARGS...]
// Prints one JSON line with what it saw; exits 1 when a step failed.
import { mkdirSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [scenario, base, secret, shots, ...rest] = process.argv.slice(2);
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const out = { scenario };

function fail(message) {
  out.error = message;
  console.log(JSON.stringify(out));
  process.exit(1);
}

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-domain-reliability', '--disable-features=Translate,MediaRouter,OptimizationHints',
    // Nothing but the loopback controller: no name is ever looked up.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--window-size=1280,800',
  ],
  defaultViewport: { width: 1280, height: 800 },
});

const page = await browser.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
page.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
mkdirSync(shots, { recursive: true });

const url = (hash) => `${base}/ui/?secret=${encodeURIComponent(secret)}#/${hash}`;
const shot = (name) => page.screenshot({ path: `${shots}/${name}.png` });

async function open(hash, ready) {
  await page.goto(url(hash), { waitUntil: 'load' });
  await page.waitForSelector(ready, { timeout: 15000 });
}

// Waits until fn (run in the page) returns a truthy value; that value.
async function until(fn, arg, what, timeout = 15000) {
  try {
    const h = await page.waitForFunction(fn, { timeout, polling: 100 }, arg);
    return await h.jsonValue();
  } catch {
    return fail(`timed out waiting for ${what}`);
  }
}

try {
  switch (scenario) {
    case 'pages': {
      // Each page with what shows that it rendered from live data.
      const pages = [
        ['overview', () => /^\d+$/.test(document.querySelector('#stat-connections')?.textContent || '') &&
          /\/s$/.test(document.querySelector('#stat-up')?.textContent || '') &&
          document.querySelector('[data-mode][aria-pressed="true"]')],
        ['proxies', () => document.querySelector('[data-group] [data-member]')],
        ['connections', () => /^\d+/.test(document.querySelector('#conn-count')?.textContent || '')],
        ['rules', () => document.querySelector('#rules tbody tr')],
        ['providers', () => document.querySelectorAll('main section, main p.muted, main .error').length >= 2],
        ['logs', () => document.querySelector('#log')],
        ['settings', () => document.querySelector('#set-mixed-port')?.value !== undefined &&
          document.querySelector('#reload')],
      ];
      out.pages = {};
      for (const [name, ready] of pages) {
        await page.goto(url(name), { waitUntil: 'load' });
        await until(ready, undefined, `the ${name} page`);
        const errors = await page.$$eval('main .error', (n) => n.map((e) => e.textContent));
        out.pages[name] = { errors, title: await page.title() };
        await shot(name);
      }
      // First paint of a fresh load.
      await page.goto(url('overview'), { waitUntil: 'load' });
      // A busy machine may paint after the load event: wait for the entry.
      out.firstPaintMs = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const now = performance.getEntriesByName('first-contentful-paint')[0];
            if (now) return resolve(now.startTime);
            new PerformanceObserver((list) => {
              const e = list.getEntriesByName('first-contentful-paint')[0];
              if (e) resolve(e.startTime);
            }).observe({ type: 'paint', buffered: true });
            setTimeout(() => resolve(-1), 10000);
          }),
      );
      // Keyboard: Tab from the start reaches the page links.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      out.focused = await page.evaluate(() => document.activeElement?.textContent || '');
      await until(pages[0][1], undefined, 'the overview again');
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
      out.darkBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await shot('overview-dark');
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
      out.lightBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      break;
    }
    case 'connect': {
      // A wrong secret leads to the connect page; the right one to the kernel.
      await page.goto(`${base}/ui/?secret=wrong#/overview`, { waitUntil: 'load' });
      await page.waitForSelector('#connect-secret', { timeout: 15000 });
      await page.$eval('#connect-secret', (n) => (n.value = ''));
      await page.type('#connect-secret', 'still-wrong');
      await page.click('form button[type="submit"]');
      out.refused = await until(() => document.querySelector('form [role="alert"]')?.textContent, undefined, 'the refusal');
      await page.$eval('#connect-secret', (n) => (n.value = ''));
      await page.type('#connect-secret', secret);
      await page.click('form button[type="submit"]');
      await until(() => location.hash === '#/overview' && document.querySelector('[data-mode][aria-pressed="true"]'),
        undefined, 'the overview after connecting');
      await shot('connect');
      break;
    }
    case 'edit': {
      // The routing mode, one rule switched off, the log level.
      await open('overview', '[data-mode="global"]');
      await page.click('[data-mode="global"]');
      await until(() => document.querySelector('[data-mode="global"]').getAttribute('aria-pressed') === 'true',
        undefined, 'global mode to show');
      await open('rules', '#rules [data-rule="0"]');
      await page.click('#rules [data-rule="0"]');
      await until(() => document.querySelector('#rules tr[data-index="0"]')?.classList.contains('disabled'),
        undefined, 'rule 0 to show as off');
      await open('settings', '#set-log-level');
      await page.select('#set-log-level', 'warning');
      await until(() => document.querySelector('#toast')?.textContent.includes('Log level saved'), undefined,
        'the log level to be saved');
      break;
    }
    case 'select': {
      const [group, member] = rest;
      await open('proxies', `[data-group="${group}"] [data-member="${member}"]`);
      await page.click(`[data-group="${group}"] [data-member="${member}"]`);
      await until(([g, m]) => document.querySelector(`[data-group="${g}"] [data-member="${m}"]`)
        ?.getAttribute('aria-checked') === 'true', [group, member], 'the selection to show');
      out.selected = member;
      break;
    }
    case 'delay': {
      const [group] = rest;
      await open('proxies', `[data-test-group="${group}"]`);
      await page.click(`[data-test-group="${group}"]`);
      out.delays = await until((g) => {
        const d = [...document.querySelectorAll(`[data-group="${g}"] [data-test-proxy]`)].map((n) => n.textContent);
        return d.length && d.every((t) => t.endsWith(' ms') || t === 'timeout') ? d : null;
      }, group, 'delays to show');
      break;
    }
    case 'close': {
      const [host] = rest;
      await open('connections', '#connections');
      const id = await until((h) => {
        const row = [...document.querySelectorAll('#connections tr[data-id]')].find((r) => r.textContent.includes(h));
        return row ? row.dataset.id : null;
      }, host, `a connection to ${host}`);
      await shot('connections-live');
      await page.click(`[data-close="${id}"]`);
      await until((i) => !document.querySelector(`#connections tr[data-id="${i}"]`), id, 'the row to go');
      out.closed = id;
      break;
    }
    case 'logs': {
      const [needle] = rest;
      await open('logs', '#log');
      out.line = await until((n) => [...document.querySelectorAll('#log div')].map((d) => d.textContent)
        .find((t) => t.includes(n)) || null, needle, `a log line with ${needle}`, 20000);
      // Paused, nothing new is shown; resumed, it catches up.
      await page.click('#log-pause');
      const before = await page.$$eval('#log div', (n) => n.length);
      await new Promise((r) => setTimeout(r, 2500));
      out.grewWhilePaused = (await page.$$eval('#log div', (n) => n.length)) !== before;
      await page.click('#log-pause');
      await until((b) => document.querySelectorAll('#log div').length > b, before, 'lines after resuming');
      // The search narrows the lines to those that match.
      await page.type('#log-search', 'no-such-text-anywhere');
      await until(() => document.querySelectorAll('#log div').length === 0, undefined, 'the search to filter');
      await shot('logs-live');
      break;
    }
    case 'many': {
      // The connections page with thousands of live connections: frames stay
      // short while scrolling, and only the rows in view are in the page.
      const [want] = rest;
      await open('connections', '#connections');
      await until((w) => Number(document.querySelector('#conn-count')?.textContent) >= Number(w), want,
        `${want} connections`, 60000);
      out.rowsInDocument = await page.$$eval('#connections tr[data-id]', (n) => n.length);
      out.frames = await page.evaluate(async () => {
        const box = document.querySelector('#connections');
        const gaps = [];
        let last = performance.now();
        await new Promise((done) => {
          const end = last + 4000;
          const step = (t) => {
            gaps.push(t - last);
            last = t;
            box.scrollTop = (box.scrollTop + 240) % Math.max(1, box.scrollHeight - box.clientHeight);
            if (t < end) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
        gaps.sort((a, b) => a - b);
        return { count: gaps.length, p50: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)] };
      });
      await shot('connections-many');
      break;
    }
    default:
      fail(`unknown scenario ${scenario}`);
  }
} catch (e) {
  fail(String(e && e.stack ? e.stack : e));
} finally {
  out.pageErrors = pageErrors;
  await browser.close();
}
console.log(JSON.stringify(out));
