// Walks a member through the embedded page in chromium against a running node (started by
// web_test.cpp). Waits on selectors and page conditions only, never on fixed sleeps. Writes a
// screenshot of each view in both themes to QUORLIN_WEB_OUT. Exits non-zero on the first
// failed check, on any script error in the page or on any console error.
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { begin, browserLogger, report, slowFactor, step, watch } from './watch.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = require(path.join(here, 'node_modules', 'playwright-core'));

const base = process.env.QUORLIN_WEB_BASE;
const out = process.env.QUORLIN_WEB_OUT;
const profile = process.env.QUORLIN_WEB_PROFILE;
const T = 30000 * slowFactor();
mkdirSync(out, { recursive: true });

const problems = [];
const apiCalls = [];
function check(ok, what) {
  if (!ok) throw new Error(`${step}: ${what}`);
}

const ctx = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QUORLIN_CHROMIUM,
  headless: true,
  logger: browserLogger,
  viewport: { width: 1220, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});
const page = ctx.pages()[0] || (await ctx.newPage());
page.setDefaultTimeout(T);
watch(page);
page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
page.on('console', (m) => {
  // A refused or unreachable request is logged by the browser itself; the cases below expect
  // some (a refused link, a node that stops answering). Script errors are not excused.
  if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push(`console error: ${m.text()}`);
});
page.on('request', (r) => {
  const u = new URL(r.url());
  if (u.pathname.startsWith('/api/')) apiCalls.push({ method: r.method(), path: u.pathname + u.search, header: r.headers()['x-quorlin'], body: r.postData() });
});

const visible = (sel) => page.locator(sel).waitFor({ state: 'visible' });
const textOf = (sel) => page.locator(sel).textContent();
async function waitText(sel, want) {
  await page.waitForFunction(([s, w]) => {
    const el = document.querySelector(s);
    return !!el && (w instanceof RegExp ? w.test(el.textContent) : el.textContent.trim() === w);
  }, [sel, want], { timeout: T }).catch(async () => {
    throw new Error(`${step}: ${sel} reads ${JSON.stringify(await page.locator(sel).textContent().catch(() => null))}, want ${want}`);
  });
}
async function theme(mode) {
  await page.evaluate((m) => window.quorlinTheme.set(m), mode);
  await page.waitForFunction((m) => document.documentElement.getAttribute('data-theme') === m, mode);
}
async function shots(name) {
  for (const mode of ['light', 'dark']) {
    await theme(mode);
    await page.screenshot({ path: path.join(out, `${name}-${mode}.png`), fullPage: true });
  }
  await theme('light');
}
async function goPage(hash, title) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await waitText('#page-title', title);
}

try {
  begin('signed out: the sign-in view');
  await page.goto(base + '/', { waitUntil: 'domcontentloaded' });
  await visible('#v-signin');
  check(await page.locator('#v-dash').isHidden(), 'the dashboard shows while signed out');
  await shots('signin');

  begin('form checks send nothing');
  const before = apiCalls.filter((c) => c.path === '/api/auth').length;
  for (const [email, pw, want] of [
    ['nobody', 'long enough', 'Enter your email address.'],
    ['member@quorlin.test', 'short', 'Password must be at least 8 characters.'],
  ]) {
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', pw);
    await page.click('#auth-submit');
    await waitText('#auth-error', want);
  }
  await page.click('#mode-signup');
  await visible('#auth-ref-row');
  check(await page.locator('#auth-forgot').isHidden(), '"Forgot password?" shows in the create mode');
  await page.click('#mode-signin');
  check(apiCalls.filter((c) => c.path === '/api/auth').length === before, 'a failed form check sent a request');

  begin('a sign-in the service refuses shows its words, as text, until the member acts again');
  await page.fill('#auth-email', 'member@quorlin.test');
  await page.fill('#auth-password', 'wrong password');
  await page.click('#auth-submit');
  const refused = 'Wrong email or password. <b>Forgot it?</b>';
  await waitText('#auth-error', refused);
  await page.waitForFunction(() => !document.getElementById('auth-submit').disabled);
  check(await textOf('#auth-submit') === 'Sign in', `the button reads ${await textOf('#auth-submit')}`);
  check(await textOf('#auth-error') === refused, 'the error went away by itself');
  check(await page.locator('#auth-error b').count() === 0, 'the service text made markup');
  await page.click('#mode-signup');
  await page.click('#mode-signin');
  check(await textOf('#auth-error') === '', 'switching the mode kept the old error');

  begin('signed in without consent: only the consent view');
  await page.fill('#auth-email', 'member@quorlin.test');
  await page.fill('#auth-password', 'correct horse');
  await page.click('#auth-submit');
  await visible('#v-consent');
  check(await page.locator('#v-dash').isHidden() && await page.locator('#v-compact').isHidden(), 'another view shows beside consent');
  check(await page.locator('#auth-password').inputValue() === '', 'the password stays in the form');
  for (const id of ['#c-cpu', '#c-gpu', '#c-storage']) check(await page.locator(id).isChecked(), `${id} starts off for a new member`);
  check(!(await page.locator('#c-tumo').isChecked()), 'the companion starts on');
  await shots('consent');

  begin('consent leads to the dashboard');
  await page.click('label:has(#c-gpu)');
  check(!(await page.locator('#c-gpu').isChecked()), 'the switch did not turn off');
  await page.click('#consent-go');
  await visible('#v-dash');
  const consent = apiCalls.filter((c) => c.path === '/api/consent').pop();
  check(consent && JSON.parse(consent.body).gpu === false && JSON.parse(consent.body).cpu === true, `consent body ${consent && consent.body}`);

  begin('a notice holding markup is shown as text');
  await visible('.notice[data-id="n-markup"]');
  const noticeText = await textOf('.notice[data-id="n-markup"] .text');
  check(noticeText.includes('<img src=x onerror='), `notice reads ${noticeText}`);
  check(await page.locator('#notices img').count() === 0, 'the notice made an image element');
  check(await page.title() === 'Quorlin', 'the notice ran script');
  await waitText('.notice[data-id="n-lead"] .text', 'You lead an AI chain! Keep it on.');

  begin('a link the node refuses opens in a window of the page');
  // The window's page is answered here: nothing leaves the machine.
  await ctx.route('http://status.example.invalid/**', (route) => route.fulfill({ contentType: 'text/html', body: '<title>status</title>' }));
  const popup = ctx.waitForEvent('page');
  await page.click('.notice[data-id="n-markup"] button.btn');
  const win = await popup;
  await win.waitForLoadState();
  check(win.url() === 'http://status.example.invalid/maintenance', `popup at ${win.url()}`);
  check(apiCalls.some((c) => c.path === '/api/open' && c.body.includes('status.example.invalid')), 'the node was not asked first');
  await win.close();
  begin('a link the node allows goes to the node');
  const opens = apiCalls.filter((c) => c.path === '/api/open').length;
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/open'));
  await page.click('.notice[data-id="n-guide"] button.btn');
  check((await answer).status() === 200, 'the node refused an allowed notice link');
  check(apiCalls.filter((c) => c.path === '/api/open').length === opens + 1, 'no open call');

  begin('a dismissed notice goes at once');
  const dismissed = page.waitForResponse((r) => r.url().endsWith('/api/notices/dismiss'));
  await page.click('.notice[data-id="n-guide"] .x');
  check(await page.locator('.notice[data-id="n-guide"]').count() === 0, 'the notice stays');
  check((await dismissed).status() === 200, 'dismiss refused');

  begin('update row and chip');
  await goPage('#settings', 'Settings');
  const updateCases = [
    [{ step: 'downloading 0.6.44', version: '0.6.43' }, 'Downloading 0.6.44…', 'Updating to 0.6.44', 'Updating…'],
    [{ step: 'verifying 0.6.44', version: '0.6.43' }, 'Checking 0.6.44 before installing…', 'Updating to 0.6.44', 'Updating…'],
    [{ step: 'waiting for jobs before 0.6.44', version: '0.6.43' }, 'Finishing the jobs running now, then installing 0.6.44…', 'Updating to 0.6.44', 'Updating…'],
    [{ step: 'installing 0.6.44', version: '0.6.43' }, 'Installing 0.6.44 — Quorlin restarts by itself', 'Updating to 0.6.44', 'Updating…'],
    [{ step: 'error: signature does not match', version: '0.6.43' }, "Couldn't update: signature does not match", '', 'Update now'],
    [{ step: '', latest: '0.6.45', version: '0.6.43' }, 'Version 0.6.45 is ready to install', 'Update to 0.6.45', 'Update to 0.6.45'],
    [{ step: '', latest: '0.6.43', available: '', version: '0.6.43' }, 'Checks for a new version every 15 minutes', '', 'Update now'],
    [{ step: 'up to date', version: '0.6.43', checked: 0 }, 'You have the latest version', '', 'Update now'],
    [{ step: 'checking', version: '0.6.43' }, 'Checking for a new version…', '', 'Updating…'],
  ];
  let override = null;
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const doc = await res.json();
    if (override) Object.assign(doc, override(doc));
    await route.fulfill({ response: res, json: doc });
  });
  for (const [u, line, chip, button] of updateCases) {
    override = (doc) => ({ update: Object.assign({}, doc.update, { busy: false, available: '', latest: '' }, u) });
    await waitText('#s-update-line', line);
    await waitText('#s-update-btn', button);
    if (chip) await waitText('#update-chip', chip);
    else await page.locator('#update-chip').waitFor({ state: 'hidden' });
    if (chip.startsWith('Updating')) check(await page.locator('#update-chip').isDisabled(), 'the chip is clickable while updating');
  }
  check(/#settings$/.test(page.url()), 'left the settings page');

  begin('the companion switch notes what keeps Tumo off the desktop');
  for (const [tumo, note] of [
    [{ on: true, status: 'not ready: download refused: no pinned digest for x' }, 'Not ready: download refused: no pinned digest for x'],
    [{ on: true, status: "downloading Tumo's moves (2/9)" }, "Downloading Tumo's moves (2/9)"],
    [{ on: true, status: 'on the desktop' }, ''],
    [{ on: true, status: 'hidden' }, ''],
    [{ on: false, status: 'could not start: x' }, ''],
  ]) {
    override = () => ({ tumo });
    await waitText('#s-tumo-note', note);
  }

  begin('bad state documents');
  override = () => ({
    status: null, notices: [null, 5, { id: 7, text: 'odd\u0000 <script>x</script>' }], history: null, jobs: 'x', engines: null,
    resources: { gpus: 'none' }, gossip: { neighbors: 'x', edges: [[1]], heard: null },
    peers: Array.from({ length: 3000 }, (_, i) => ({ id: 'n-huge' + i, link: i % 2 ? null : { path: 'direct', rttMs: 5 } })),
    update: null, split: null, store: null, setup: null, av: { issues: null }, textPart: 5, install: null,
  });
  for (const [hash, title] of [['#home', 'Home'], ['#points', 'Points'], ['#network', 'Network'], ['#settings', 'Settings']]) {
    await goPage(hash, title);
    await page.waitForFunction(() => document.querySelector('#status-pill').textContent === 'Connecting…');
  }
  await visible('.notice[data-id="7"]');
  check((await textOf('.notice[data-id="7"] .text')).includes('<script>'), 'markup in a notice with an odd id');
  override = () => ({ signedIn: true, consent: true });
  await goPage('#home', 'Home');

  begin('a node that stops answering');
  await page.unroute('**/api/state');
  await page.route('**/api/**', (route) => route.abort('connectionrefused'));
  await visible('#offline');
  check(await page.locator('#v-dash').isVisible(), 'the page went blank while offline');
  await page.unroute('**/api/**');
  await page.locator('#offline').waitFor({ state: 'hidden' });

  begin('a settings change reaches the node and survives a reload');
  await goPage('#settings', 'Settings');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
  await page.selectOption('#s-storage-gb', '50');
  check((await saved).status() === 200, 'settings refused');
  check(JSON.parse(apiCalls.filter((c) => c.path === '/api/settings').pop().body).storageGB === 50, 'settings body');
  await page.reload();
  await visible('#v-dash');
  await waitText('#page-title', 'Settings');
  await page.waitForFunction(() => document.querySelector('#s-storage-gb').value === '50');

  begin('a change the node could not save is said where it was made, and the page shows what the node kept');
  const full = "couldn't save settings: no space left on device";
  await page.route('**/api/settings', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: full }) }));
  const readOnly = "couldn't save settings: read-only file system";
  await page.route('**/api/logout', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: readOnly }) }));
  await page.selectOption('#s-storage-gb', '20');
  await waitText('#s-settings-err', full);
  await page.click('#s-signout');
  await waitText('#s-settings-err', readOnly);
  check(await page.locator('#v-dash').isVisible(), 'the page left the dashboard after a refused sign-out');
  await page.waitForFunction(() => document.querySelector('#s-storage-gb').value === '50');
  await page.unroute('**/api/settings');
  await page.unroute('**/api/logout');

  begin('the companion turned on, with no window program for this computer');
  await page.click('label:has(#s-tumo)');
  await waitText('#s-tumo-note', /^Not ready: download refused: /);
  await page.click('label:has(#s-tumo)');
  await waitText('#s-tumo-note', '');

  begin('compact view survives a reload');
  await page.click('#collapse');
  await visible('#v-compact');
  await page.reload();
  await visible('#v-compact');
  await shots('compact');
  await page.click('#cv-open');
  await visible('#v-dash');

  begin('pages in both themes');
  await goPage('#home', 'Home');
  await visible('#q-card');
  await visible('#invite-card');
  await waitText('#q-chip', /Good ×1\.15/);
  await shots('home');
  await goPage('#invite', 'Invite friends');
  await goPage('#points', 'Points');
  await page.waitForFunction(() => document.querySelectorAll('#pp-days tbody tr').length > 0);
  const firstDay = await textOf('#pp-days tbody tr:first-child td:first-child');
  check(firstDay === 'Today', `first row ${firstDay}`);
  check(await page.locator('#pp-days tbody tr').count() <= 7, 'more than 7 days');
  await shots('points');
  await goPage('#network', 'Network');
  await page.click('#net-list-btn');
  await page.waitForFunction(() => document.querySelectorAll('#net-list .member').length === 24);
  const firstCard = await page.locator('#net-list .member').first().getAttribute('data-id');
  check(firstCard === 'n-me00001', `first member card ${firstCard}`);
  await shots('network-list');
  await page.fill('#net-search', 'radeon');
  await page.waitForFunction(() => document.querySelectorAll('#net-list .member').length === 6);
  await page.fill('#net-search', '');
  await page.click('#net-graph-btn');
  await visible('#ng-canvas');
  await page.waitForFunction(() => window.NetGraph.stats().nodes >= 31 && window.NetGraph.settled(), null, { timeout: 60000 });
  await shots('network-graph');
  const p = await page.evaluate(() => window.NetGraph.pos('n-peer100'));
  const box = await page.locator('#ng-canvas').boundingBox();
  await page.mouse.click(box.x + p.x, box.y + p.y);
  await visible('#ng-detail');
  await waitText('#ng-detail h3', 'Models on this member');
  await goPage('#settings', 'Settings');
  await shots('settings');
  await goPage('#home', 'Home');
  await page.click('#q-chip');
  await visible('#q-panel');
  await waitText('#q-panel-card .factor button', 'Turn on start at login');
  check(await page.locator('#q-panel-card button', { hasText: 'Update now' }).count() === 0, 'a button for a fix the node has no route for');
  await shots('quality');
  await page.mouse.click(5, 5);
  await page.locator('#q-panel').waitFor({ state: 'hidden' });

  begin('every request carries X-Quorlin: 1');
  check(apiCalls.length > 20, `only ${apiCalls.length} API calls seen`);
  const bare = apiCalls.filter((c) => c.header !== '1');
  check(bare.length === 0, `without the header: ${bare.map((c) => c.path).join(', ')}`);

  begin('no script or console errors');
  check(problems.length === 0, problems.join('\n'));
  console.log(`web UI: every case passed; screenshots in ${out}`);
  await ctx.close();
  process.exit(0);
} catch (e) {
  console.log(`FAILED at ${step}: ${e.message}`);
  if (problems.length) console.log(problems.join('\n'));
  console.log(await report());
  await page.screenshot({ path: path.join(out, 'failure.png'), fullPage: true }).catch(() => {});
  await ctx.close().catch(() => {});
  process.exit(1);
}
