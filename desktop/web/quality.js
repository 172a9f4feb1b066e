// The network-quality views: the header chip, the Home card with the step worth the most,
// and the panel with every factor and the bands.
'use strict';

window.Quality = (function () {
  var reply = null;
  var chosen = '';
  var DONE_KEY = 'quorlin.qDone';
  var DONE_FOR = 20 * 60 * 1000;
  var TONES = ['poor', 'weak', 'fair', 'good', 'excellent'];
  var STEP_NAMES = {
    uptime: 'Stay online', chain: 'AI work', connection: 'Connection', engine: 'Engine',
    update: 'Up to date', reliability: 'Reliability', traffic: 'Traffic served'
  };
  // Fixes the node can make. The update and restart steps have no local route, so they are
  // shown as steps without a button.
  var FIXES = {
    autostart: { label: 'Turn on start at login', body: { Autostart: true, KeepAwake: true } },
    gpu: { label: 'Turn on graphics card sharing', body: { GPU: true } }
  };

  function q() { var v = reply && reply.quality; return v && typeof v === 'object' ? v : null; }
  function bands() {
    var b = reply && (Array.isArray(reply.bands) ? reply.bands : q() && q().bands);
    return arr(b).filter(function (x) { return x && typeof x === 'object'; }).slice().sort(function (a, b) { return num(a.min) - num(b.min); });
  }
  function factors() { return arr(q() && q().factors).filter(function (f) { return f && typeof f === 'object'; }); }
  function doneMap() { return lsJSON(DONE_KEY) || {}; }
  function doneRecently(action, now) {
    if (!action) return false;
    var t = num(doneMap()[action]);
    return t > 0 && now - t < DONE_FOR;
  }
  function gap(f) { return num(f.max) - num(f.got); }
  function complete(f, now) { return gap(f) < 1 || doneRecently(str(f.action), now); }

  function bars(n) {
    n = Math.max(0, Math.min(4, Math.round(num(n))));
    var el = h('span', { class: 'bars', title: n + ' of 4', 'aria-label': n + ' of 4 bars' });
    for (var i = 0; i < 4; i++) {
      var b = h('i', { class: i < n ? 'on' : '' });
      b.style.height = (4 + i * 3) + 'px';
      el.appendChild(b);
    }
    return el;
  }

  // The factor to work on next: the service's choice unless it was just fixed.
  function nextStep(now) {
    var x = q();
    if (!x) return null;
    var nx = x.next && typeof x.next === 'object' ? x.next : null;
    if (nx && !doneRecently(str(nx.action), now)) return nx;
    var best = null;
    factors().forEach(function (f) {
      if (!f.tip || doneRecently(str(f.action), now) || (nx && f.key === nx.key) || gap(f) < 1) return;
      if (!best || gap(f) > gap(best)) best = f;
    });
    return best;
  }

  function load(fresh) {
    return api('/quality' + (fresh ? '?fresh=1' : '')).then(function (r) { reply = r; draw(); }, function () {});
  }

  function fixButton(f) {
    var fx = FIXES[str(f.action)];
    if (!fx) return null;
    return h('button', {
      class: 'btn small primary', type: 'button', text: fx.label, onclick: function (ev) {
        var b = ev.target;
        b.disabled = true;
        api('/settings', fx.body).then(function () {
          var m = doneMap();
          m[str(f.action)] = Date.now();
          lsSet(DONE_KEY, JSON.stringify(m));
          showToast('Done ✓ Updating your score…', 4200);
          setTimeout(function () { load(true); }, 25000);
          draw();
        }, function (e) {
          b.disabled = false;
          showToast(e.message || "Couldn't do that", 4200);
        });
      }
    });
  }

  function pointsLine(x, next) {
    if (next && num(x.weekMissing) > 0)
      return 'You miss about ' + fmtPts(x.weekMissing) + ' points a week: ' + str(x.nextLabel || next.label) + ' earns ×' + num(x.nextMult || next.mult).toFixed(2) + '.';
    if (num(x.weekExtra) > 0) return 'Your band earned you ' + fmtPts(x.weekExtra) + ' extra points this week.';
    if (num(x.weekExtra) < 0) return 'Your band cost you ' + fmtPts(-num(x.weekExtra)) + ' points this week; the step below fixes the most.';
    return '';
  }

  function bandsNow(x) {
    var bs = bands(), cur = null, next = null;
    bs.forEach(function (b) { if (num(x.score) >= num(b.min)) cur = b; });
    bs.forEach(function (b) { if (!next && num(b.min) > num(x.score)) next = b; });
    return { cur: cur, next: next };
  }

  function drawChip(x) {
    var chip = $('q-chip');
    var scored = !!x && x.score !== undefined && x.score !== null;
    chip.hidden = !scored;
    if (!scored) return;
    fill(chip, [bars(x.bars), str(x.label), ' ×' + num(x.mult).toFixed(2)]);
  }

  var cardKey = null;
  function drawCard(x, now) {
    var card = $('q-card');
    var scored = !!x && x.score !== undefined && x.score !== null;
    card.hidden = !scored;
    if (!scored) return;
    var nx = nextStep(now), fs = factors();
    var sel = fs.filter(function (f) { return f.key === chosen; })[0] || (nx && fs.filter(function (f) { return f.key === nx.key; })[0]) || nx ||
      fs.filter(function (f) { return !complete(f, now); })[0];
    var key = JSON.stringify([reply, sel && sel.key, doneMap()]);
    if (key === cardKey) return;
    cardKey = key;
    var tone = TONES[Math.max(0, Math.min(4, Math.round(num(x.bars))))];
    card.className = 'card q-card ' + tone;
    var b = bandsNow(x);
    var progress;
    if (!b.next) progress = [h('div', { class: 'track' }, h('div', { class: 'fill', style: 'width:100%' })), h('p', { class: 'small muted', text: 'Top band: you earn ×' + num(x.mult).toFixed(2) + ' on everything.' })];
    else {
      var lo = b.cur ? num(b.cur.min) : 0, hi = num(b.next.min);
      var frac = Math.max(0, Math.min(1, hi > lo ? (num(x.score) - lo) / (hi - lo) : 0));
      progress = [h('div', { class: 'track' }, h('div', { class: 'fill', style: 'width:' + frac * 100 + '%' })),
        h('p', { class: 'small muted', text: fmtInt(x.toNext) + ' score points to ' + str(x.nextLabel || b.next.label) })];
    }
    var doneCount = fs.filter(function (f) { return complete(f, now); }).length;
    fill(card, [
      h('div', { class: 'q-head' }, bars(x.bars),
        h('div', null, h('b', { text: str(x.label) + ' ×' + num(x.mult).toFixed(2) }),
          h('div', { class: 'small muted', text: 'Score ' + fmtInt(x.score) + '/100' + (x.topPct !== undefined && x.topPct !== null ? ' · top ' + fmtInt(x.topPct) + '% of the network' : '') +
            (x.holding ? ' · band held for now' : '') + (x.new ? ' · new device' : '') })),
        h('span', { class: 'grow' }), h('button', { class: 'btn small', type: 'button', text: 'Details', onclick: open })),
      h('p', { class: 'small', text: pointsLine(x, b.next) }),
      progress,
      fs.length ? h('div', { class: 'small muted', text: doneCount + ' of ' + fs.length + ' steps complete' }) : null,
      h('ul', { class: 'steps' }, fs.map(function (f) {
        var c = complete(f, now);
        return h('li', null, h('button', {
          type: 'button', class: (c ? 'done' : '') + (sel && sel.key === f.key ? ' sel' : ''),
          text: (STEP_NAMES[str(f.key)] || str(f.label)) + ' · ' + (c ? 'Done' : '+' + fmtInt(gap(f))),
          onclick: function () { chosen = str(f.key); cardKey = null; draw(); }
        }));
      })),
      sel ? h('div', { class: 'small' },
        sel.tip ? h('p', { text: str(sel.tip) }) : null, sel.note ? h('p', { class: 'muted', text: str(sel.note) }) : null,
        gap(sel) >= 1 ? h('p', { class: 'muted', text: 'Up to +' + fmtInt(gap(sel)) + ' score points' }) : null,
        complete(sel, now) ? null : fixButton(sel)) : null
    ]);
  }

  function open() {
    var x = q();
    if (!x) return;
    var fs = factors(), bs = bands(), now = Date.now();
    var close = function () { $('q-panel').hidden = true; };
    fill($('q-panel-card'), [
      h('div', { class: 'row' }, h('h2', { text: 'Network quality' }), h('span', { class: 'grow' }), h('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Close', text: '×', onclick: close })),
      fs.map(function (f) {
        var pct = num(f.max) > 0 ? num(f.got) / num(f.max) * 100 : 0;
        return h('div', { class: 'factor' },
          h('div', { class: 'row' }, h('b', { text: STEP_NAMES[str(f.key)] || str(f.label) }), h('span', { class: 'grow' }), h('span', { text: fmtInt(f.got) + ' / ' + fmtInt(f.max) })),
          h('div', { class: 'track' }, h('div', { class: 'fill ' + (pct >= 90 ? 'good' : pct >= 60 ? 'mid' : 'low'), style: 'width:' + Math.max(0, Math.min(100, pct)) + '%' })),
          f.note ? h('div', { class: 'small muted', text: str(f.note) }) : null,
          gap(f) >= 1 ? h('div', { class: 'small', text: 'Possible gain: +' + fmtInt(gap(f)) }) : null,
          f.tip ? h('div', { class: 'small', text: str(f.tip) }) : null,
          complete(f, now) ? null : fixButton(f));
      }),
      h('h3', { text: 'Bands' }),
      bs.map(function (b) {
        return h('div', { class: 'row gap small' }, bars(b.bars), h('b', { text: str(b.label) }), h('span', { class: 'muted', text: 'from ' + fmtInt(b.min) }), h('span', { class: 'grow' }), h('span', { text: '×' + num(b.mult).toFixed(2) }));
      }),
      h('p', { class: 'small muted', text: 'The score is checked every 15 minutes. A higher band applies at once; a lower one only after 24 hours below it. New devices start at Fair for 3 days.' })
    ]);
    $('q-panel').hidden = false;
  }

  function draw() {
    var x = q();
    drawChip(x);
    drawCard(x, Date.now());
  }

  document.addEventListener('DOMContentLoaded', function () {
    $('q-chip').addEventListener('click', open);
    $('q-panel').addEventListener('click', function (ev) { if (ev.target === $('q-panel')) $('q-panel').hidden = true; });
  });
  window.addEventListener('load', function () { load(false); });
  setInterval(function () { if (!document.hidden) load(false); }, 60000);

  return { load: load, open: open, bars: bars, get: function () { return reply; }, draw: draw, nextStep: nextStep };
})();
