// What the browser scripts report when a step fails: the requests still open and the last ones
// that ended, each with its time, the pages' state, and the browser's own output. A bound that
// runs out on a busy machine then says whether the node, the page or the browser was slow.

// Like the C++ side's slowFactor: QUORLIN_TEST_SLOW, a number from 1 to 100 (default 4).
export function slowFactor() {
  const f = Number(process.env.QUORLIN_TEST_SLOW);
  return f >= 1 && f <= 100 ? f : 4;
}

const t0 = Date.now();
// The step under way, said as it starts, so a run cut off from outside still shows how far it
// got.
export let step = 'start';
export function begin(name) {
  step = name;
  console.log(`${Date.now() - t0} ms: ${name}`);
}

const browserLines = [];
// The launch option that keeps the last lines the browser process wrote.
export const browserLogger = {
  isEnabled: (name) => name === 'browser',
  log: (name, severity, message) => {
    browserLines.push(`${new Date().toISOString()} ${message}`);
    if (browserLines.length > 40) browserLines.shift();
  },
};

const open = new Map();
// Reads and changes apart, so a page's polling does not push out what it asked the node to do.
const ended = { GET: [], other: [] };
function end(r, how) {
  const at = open.get(r);
  if (at === undefined) return;
  open.delete(r);
  const list = r.method() === 'GET' ? ended.GET : ended.other;
  const body = r.method() === 'GET' ? '' : ` ${(r.postData() || '').slice(0, 80)}`;
  list.push(`${r.method()} ${new URL(r.url()).pathname}${body} ${how} after ${Date.now() - at} ms (at ${at - t0} ms)`);
  if (list.length > 12) list.shift();
}
const pages = [];
// Follows the requests of page.
export function watch(page) {
  pages.push(page);
  page.on('request', (r) => open.set(r, Date.now()));
  page.on('requestfinished', async (r) => {
    const res = await r.response().catch(() => null);
    end(r, res ? String(res.status()) : 'finished');
  });
  page.on('requestfailed', (r) => end(r, `failed (${r.failure() && r.failure().errorText})`));
}

function within(ms, p) {
  return Promise.race([p, new Promise((r) => setTimeout(() => r(`no answer in ${ms} ms`), ms))]);
}

export async function report() {
  const now = Date.now();
  const lines = [`--- ${now - t0} ms into the script ---`];
  for (const p of pages) {
    const state = await within(5000, p.evaluate(() => document.readyState).catch((e) => `gone (${e.message})`));
    lines.push(`page ${p.url()}: ${state}`);
  }
  for (const [r, at] of open) lines.push(`open: ${r.method()} ${new URL(r.url()).pathname} for ${now - at} ms`);
  lines.push(...ended.other.map((l) => `ended: ${l}`), ...ended.GET.map((l) => `ended: ${l}`));
  lines.push('--- the browser said ---', ...browserLines);
  return lines.join('\n');
}
