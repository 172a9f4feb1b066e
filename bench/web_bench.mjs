// The measuring half of bench/web_bench.sh (which starts the node and the service stand-in).
import { createRequire } from 'node:module';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = require(path.join(root, 'tests', 'web', 'node_modules', 'playwright-core'));
const base = process.env.QUORLIN_WEB_BASE;
const minutes = Number(process.env.MINUTES || 10);

// Every embedded file, each compressed on its own as a server would send it.
function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = path.join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}
let raw = 0, packed = 0;
for (const f of files(process.env.QUORLIN_WEB_FILES)) {
  const b = readFileSync(f);
  raw += b.length;
  packed += gzipSync(b, { level: 9 }).length;
}

const ctx = await chromium.launchPersistentContext(process.env.QUORLIN_WEB_PROFILE, {
  executablePath: process.env.QUORLIN_CHROMIUM, headless: true, viewport: { width: 1220, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--enable-precise-memory-info'],
});
const page = ctx.pages()[0] || (await ctx.newPage());
page.setDefaultTimeout(60000);
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));

// Sign in and consent through the page, as a member would.
await page.goto(base + '/');
await page.locator('#v-signin').waitFor({ state: 'visible' });
await page.fill('#auth-email', 'bench@quorlin.test');
await page.fill('#auth-password', 'bench password');
await page.click('#auth-submit');
await page.locator('#v-consent').waitFor({ state: 'visible' });
await page.click('#consent-go');
await page.locator('#v-dash').waitFor({ state: 'visible' });

// First view: from navigation start until the dashboard is shown, and the first paint.
const runs = [];
for (let i = 0; i < 7; i++) {
  await page.goto('about:blank');  // a fresh document each time, not a fragment change
  await page.goto(base + '/#home');
  await page.locator('#v-dash').waitFor({ state: 'visible' });
  runs.push(await page.evaluate(() => {
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    const mark = performance.getEntriesByName('quorlin-first-view')[0];
    return { view: mark ? mark.startTime : NaN, fcp: fcp ? fcp.startTime : NaN };
  }));
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const view = median(runs.map((r) => r.view)), fcp = median(runs.map((r) => r.fcp));

// Heap across the polling run, each reading after a garbage collection.
const cdp = await ctx.newCDPSession(page);
async function heap() {
  await cdp.send('HeapProfiler.collectGarbage');
  return page.evaluate(() => performance.memory.usedJSHeapSize);
}
await page.evaluate(() => { location.hash = '#network'; });
const h0 = await heap();
const series = [h0];
const end = Date.now() + minutes * 60000;
while (Date.now() < end) {
  await page.waitForTimeout(Math.min(60000, end - Date.now()));
  series.push(await heap());
}
const growth = series[series.length - 1] - h0;
const MB = 1024 * 1024;
console.log(`embedded files: ${(raw / 1024).toFixed(1)} KiB, ${(packed / 1024).toFixed(1)} KiB compressed (goal under 400 KiB; ratio ${(packed / 1024 / 400).toFixed(2)})`);
console.log(`first view shown: median ${view.toFixed(0)} ms of 7 loads (first paint ${fcp.toFixed(0)} ms; goal within 300 ms; ratio ${(view / 300).toFixed(2)})`);
console.log(`page heap over ${minutes} min of polling: ${series.map((b) => (b / MB).toFixed(2)).join(' ')} MB (growth ${(growth / MB).toFixed(2)} MB; goal under 5 MB; ratio ${(growth / MB / 5).toFixed(2)})`);
if (errors.length) console.log('page errors: ' + errors.join('; '));
await ctx.close();
