// Loads the companion page in chromium against a running node (started by web_test.cpp):
// the sprites load, a drag released at speed flings the companion, the page checks in by
// itself, a menu action reaches the node, and in overlay mode a page of an earlier run asks
// its window to close. Waits on conditions only; the pages are needed as far as their scripts
// have run, not until every image is in.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { begin, browserLogger, report, slowFactor, step, watch } from './watch.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = require(path.join(here, 'node_modules', 'playwright-core'));

const base = process.env.QUORLIN_WEB_BASE;
const T = 30000 * slowFactor();
const problems = [];
function check(ok, what) {
  if (!ok) throw new Error(`${step}: ${what}`);
}
async function nodeState() {
  const r = await fetch(base + '/api/buddy/state', { headers: { 'X-Quorlin': '1' }, signal: AbortSignal.timeout(T) });
  return r.json();
}
async function until(what, f) {
  const end = Date.now() + T;
  for (;;) {
    if (await f()) return;
    if (Date.now() > end) throw new Error(`${step}: timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let browser = null;
let code = 0;
try {
  begin('launch');
  browser = await chromium.launch({
    executablePath: process.env.QUORLIN_CHROMIUM,
    headless: true,
    logger: browserLogger,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  const run = (await nodeState()).run;
  const ctx = await browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  watch(page);
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const sprites = [];
  page.on('response', (r) => {
    if (r.url().includes('/buddy/sprites/')) sprites.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });

  begin('sprites');
  await page.goto(`${base}/buddy/?ground=2&os=linux&run=${run}`, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => /idle\.webp/.test(document.getElementById('sprite').style.backgroundImage));
  check(sprites.includes('200 /buddy/sprites/manifest.json'), `manifest: ${sprites}`);
  check(sprites.includes('200 /buddy/sprites/idle.webp'), `idle sheet: ${sprites}`);

  begin('a drag released at speed flings Tumo on, and the strip follows where it lands');
  // Pointer events with their own times, so the speed is the same on a busy machine.
  const box = await page.locator('#tumo').boundingBox();
  const cdp = await ctx.newCDPSession(page);
  const x0 = box.x + box.width / 2, y0 = box.y + box.height / 2, t0 = Date.now() / 1000;
  const mouse = (type, x, y, t, buttons) => cdp.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons, clickCount: 1, timestamp: t });
  await mouse('mousePressed', x0, y0, t0, 1);
  for (let i = 1; i <= 5; i++) await mouse('mouseMoved', x0 - 40 * i, y0 - 20 * i, t0 + 0.01 * i, 1);
  await page.evaluate(() => {
    window.__left = Infinity;
    (function watch() { window.__left = Math.min(window.__left, document.getElementById('tumo').getBoundingClientRect().left); requestAnimationFrame(watch); })();
  });
  await mouse('mouseReleased', x0 - 200, y0 - 100, t0 + 0.06, 0);
  await page.waitForFunction(() => document.getElementById('tumo').classList.contains('flung'));
  await page.waitForFunction(() => !document.getElementById('tumo').classList.contains('flung'));
  const flew = await page.evaluate(() => {
    const t = document.getElementById('tumo').getBoundingClientRect(), s = document.getElementById('strip').getBoundingClientRect();
    return { least: window.__left, centre: t.left + t.width / 2, strip: s.left + s.width / 2, half: s.width / 2, screen: window.innerWidth, bottom: document.getElementById('tumo').style.bottom };
  });
  check(flew.least < x0 - 200 - box.width / 2 - 100, `Tumo stopped where it was let go: ${JSON.stringify(flew)}`);
  // Where it lands depends on the frames the page got (a slow machine draws few, long ones); the
  // strip is centred on it as far as the screen allows.
  const wanted = Math.max(flew.half, Math.min(flew.screen - flew.half, flew.centre));
  check(flew.bottom === '0px' && Math.abs(wanted - flew.strip) < 1, `Tumo did not land in the middle of its strip: ${JSON.stringify(flew)}`);
  await mouse('mousePressed', flew.centre, y0, t0 + 1, 1);
  await mouse('mouseMoved', flew.centre + 60, y0, t0 + 1.01, 1);
  await mouse('mouseReleased', flew.centre + 60, y0, t0 + 1.5, 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  check(!(await page.evaluate(() => document.getElementById('tumo').classList.contains('flung'))), 'a drag held still before the release flung Tumo');

  begin('check-in');
  await until('the check-in', async () => (await nodeState()).checkedIn === true);

  begin('menu action');
  await page.click('#tumo', { button: 'right' });
  await page.click('#menu button[data-act="pet"]');
  await until('the pet to reach the node', async () => (await nodeState()).pets === 1);
  const menuText = await page.textContent('#m-stats');
  check(/Level \d/.test(menuText), `menu shows the level: ${menuText}`);

  begin('overlay of an earlier run');
  const old = await ctx.newPage();
  watch(old);
  await old.addInitScript(() => {
    window.__sent = [];
    window.ipc = { postMessage: (m) => window.__sent.push(m) };
  });
  await old.goto(`${base}/buddy/?ground=2&os=linux&run=000000000000`, { waitUntil: 'domcontentloaded' });
  await old.waitForFunction(() => window.__sent.includes('{"quit":true}'));
  const sent = await old.evaluate(() => window.__sent);
  check(sent.some((m) => m.startsWith('{"hit":')), `hit list sent: ${sent}`);

  check(problems.length === 0, problems.join('; '));
  console.log('companion page: ok');
} catch (e) {
  console.log(`failed in step "${step}": ${String(e && e.stack ? e.stack : e)}`);
  if (problems.length) console.log(problems.join('\n'));
  console.log(await report());
  code = 1;
} finally {
  if (browser) await browser.close();
}
process.exit(code);
