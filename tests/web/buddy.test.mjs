// Loads the companion page in chromium against a running node (started by web_test.cpp):
// the sprites load, the page checks in by itself, a menu action reaches the node, and in
// overlay mode a page of an earlier run asks its window to close. Waits on conditions only.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = require(path.join(here, 'node_modules', 'playwright-core'));

const base = process.env.QUORLIN_WEB_BASE;
const T = 30000;
const problems = [];
let step = 'start';
function check(ok, what) {
  if (!ok) throw new Error(`${step}: ${what}`);
}
async function nodeState() {
  const r = await fetch(base + '/api/buddy/state', { headers: { 'X-Quorlin': '1' } });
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

const browser = await chromium.launch({
  executablePath: process.env.QUORLIN_CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
let code = 0;
try {
  const run = (await nodeState()).run;
  const ctx = await browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const sprites = [];
  page.on('response', (r) => {
    if (r.url().includes('/buddy/sprites/')) sprites.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });

  step = 'sprites';
  await page.goto(`${base}/buddy/?ground=2&os=linux&run=${run}`);
  await page.waitForFunction(() => /idle\.webp/.test(document.getElementById('sprite').style.backgroundImage));
  check(sprites.includes('200 /buddy/sprites/manifest.json'), `manifest: ${sprites}`);
  check(sprites.includes('200 /buddy/sprites/idle.webp'), `idle sheet: ${sprites}`);

  step = 'check-in';
  await until('the check-in', async () => (await nodeState()).checkedIn === true);

  step = 'menu action';
  await page.click('#tumo', { button: 'right' });
  await page.click('#menu button[data-act="pet"]');
  await until('the pet to reach the node', async () => (await nodeState()).pets === 1);
  const menuText = await page.textContent('#m-stats');
  check(/Level \d/.test(menuText), `menu shows the level: ${menuText}`);

  step = 'overlay of an earlier run';
  const old = await ctx.newPage();
  await old.addInitScript(() => {
    window.__sent = [];
    window.ipc = { postMessage: (m) => window.__sent.push(m) };
  });
  await old.goto(`${base}/buddy/?ground=2&os=linux&run=000000000000`);
  await old.waitForFunction(() => window.__sent.includes('{"quit":true}'));
  const sent = await old.evaluate(() => window.__sent);
  check(sent.some((m) => m.startsWith('{"hit":')), `hit list sent: ${sent}`);

  check(problems.length === 0, problems.join('; '));
  console.log('companion page: ok');
} catch (e) {
  console.log(String(e && e.stack ? e.stack : e));
  if (problems.length) console.log(problems.join('\n'));
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
