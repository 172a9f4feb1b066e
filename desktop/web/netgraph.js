// The network graph: members online as a force layout. Size is compute power, colour the GPU
// maker, lines the real relationships (split teams, this node's links, signed gossip).
'use strict';

window.NetGraph = (function () {
  var nodes = new Map();   // id -> node, kept across rebuilds so nothing jumps
  var edges = [];
  var teams = [];
  var heat = 0, target = 0;
  var mode = lsGet('netView') === 'list' ? 'list' : 'graph';
  var seenState = null, seenNet = null;
  var ticks = 0, frames = 0, shape = '';
  var view = { x: 0, y: 0, k: 1 }, fitting = true, userZoom = false;
  var W = 600, H = 380, dpr = 1;
  var drag = null, pan = null, hover = null, selected = null;
  var running = false, lastLiving = 0, offline = false;
  var country = lsGet('netGraphCountry') === '1';
  var reduce = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
  var KIND_COLOUR = { chat: '#6366f1', image: '#ec4899', video: '#f59e0b', audio: '#10b981' };
  var MAKER_COLOUR = { nvidia: '#76b900', amd: '#ed1c24', intel: '#0071c5', apple: '#a3a3a3', other: '#8b5cf6', cpu: '#94a3b8' };
  var MAKER_MARK = { nvidia: 'N', amd: 'A', intel: 'i', apple: '', other: '•', cpu: '' };

  function canvas() { return document.getElementById('ng-canvas'); }
  function visible() {
    var c = canvas();
    return mode === 'graph' && !document.hidden && c && c.offsetParent !== null && pageName() === 'network';
  }

  function makerOf(m) {
    var v = str(m.gpuVendor).toLowerCase(), g = str(m.gpu).toLowerCase();
    if (!v && !g && !arr(m.gpuEngines).some(function (e) { return /metal/i.test(str(e)); })) return 'cpu';
    var t = v + ' ' + g;
    if (/nvidia|geforce|rtx|gtx|quadro|tesla/.test(t)) return 'nvidia';
    if (/amd|radeon/.test(t)) return 'amd';
    if (/intel|iris|uhd|\barc\b/.test(t)) return 'intel';
    if (/apple|\bm[1-9]\b/.test(t) || arr(m.gpuEngines).some(function (e) { return /metal/i.test(str(e)); })) return 'apple';
    return 'other';
  }
  function radiusOf(m, maker) {
    var gb = num(m.vramMB) / 1024;
    var g = str(m.gpu).toLowerCase();
    if (maker === 'cpu' || (maker === 'intel' && !/\barc\b/.test(g)) || gb < 2) return 5;
    return Math.min(24, 6 + 4.2 * Math.log2(gb / 1.5));
  }

  // ---- rebuild from the page's data ----

  function rebuild(force) {
    var s = obj(state), d = obj(netData), self = str(s.nodeId);
    offline = s.status !== 'connected';
    document.getElementById('ng-offline').hidden = !offline;
    var recs = new Map();
    arr(d.members).forEach(function (m) { if (m && typeof m === 'object' && str(m.id)) recs.set(str(m.id), m); });
    var peers = offline ? [] : arr(s.peers).filter(function (p) { return p && str(p.id); });
    var neigh = offline ? [] : arr(obj(s.gossip).neighbors).filter(function (p) { return p && str(p.id); });
    peers.concat(neigh).forEach(function (p) { if (!recs.has(str(p.id))) recs.set(str(p.id), { id: str(p.id), country: p.country, gpu: p.gpu, vramMB: p.vramMB, cores: p.cores, ramMB: p.ramMB, os: p.os, ready: p.ready }); });
    if (self && !recs.has(self)) {
      var r = obj(s.resources), g0 = obj(arr(r.gpus)[0]);
      recs.set(self, { id: self, gpu: g0.name, gpuVendor: g0.vendor, vramMB: g0.memMB, cores: r.cores, ramMB: r.ramMB, os: r.os });
    }
    var before = nodes.size, came = 0, went = 0;
    nodes.forEach(function (n, id) { if (!recs.has(id)) { nodes.delete(id); went++; } });
    var fresh = [];
    recs.forEach(function (m, id) {
      var n = nodes.get(id);
      if (!n) { n = { id: id, x: 0, y: 0, vx: 0, vy: 0, placed: false }; nodes.set(id, n); fresh.push(n); came++; }
      n.m = m;
      n.maker = makerOf(m);
      n.me = id === self;
      n.r = radiusOf(m, n.maker);
      if (n.me) n.r = Math.max(9, n.r);
      var sp = obj(m.split);
      n.split = n.me && offline ? null : sp.model ? { model: str(sp.model), role: str(sp.role), blocks: sp.blocks } : null;
      n.deg = 0; n.link = null; n.neighbor = false; n.partner = false; n.offline = n.me && offline;
      n.busy = !!m.busy;
    });
    peers.forEach(function (p) { var n = nodes.get(str(p.id)); if (n) n.partner = true; });
    neigh.forEach(function (p) { var n = nodes.get(str(p.id)); if (n) n.neighbor = true; });

    // Edges, at most one per pair.
    var emap = new Map();
    function edge(a, b) {
      if (a === b || !nodes.has(a) || !nodes.has(b)) return null;
      var k = a < b ? a + '|' + b : b + '|' + a;
      var e = emap.get(k);
      if (!e) { e = { a: nodes.get(a < b ? a : b), b: nodes.get(a < b ? b : a), team: null, link: null, rtt: 0, gossip: false, country: false }; emap.set(k, e); }
      return e;
    }
    teams = [];
    var tmap = new Map();
    function team(lead, model, kind) {
      var k = lead + '|' + model;
      var t = tmap.get(k);
      if (!t) { t = { lead: lead, model: model, kind: kind || 'chat', members: [lead] }; tmap.set(k, t); teams.push(t); }
      return t;
    }
    var directory = false;
    recs.forEach(function (m, id) {
      arr(m.shards).forEach(function (x) {
        if (!x || typeof x !== 'object' || x.role === 'keep' || !str(x.team) || !nodes.has(str(x.team))) return;
        var lead = str(x.team);
        if (offline && (id === self || lead === self)) return;
        directory = true;
        var t = team(lead, str(x.model), str(x.kind));
        if (id !== lead && t.members.indexOf(id) < 0) t.members.push(id);
        if (id === lead) return;
        var e = edge(lead, id);
        if (e && (!e.team || (e.team.kind === 'chat' && t.kind !== 'chat'))) e.team = t;
      });
    });
    if (!directory) {
      var byModel = {};
      nodes.forEach(function (n) { if (n.split) (byModel[n.split.model] = byModel[n.split.model] || []).push(n); });
      Object.keys(byModel).forEach(function (model) {
        var list = byModel[model].slice().sort(function (a, b) { return a.id < b.id ? -1 : 1; });
        var leads = list.filter(function (n) { return n.split.role === 'head'; });
        var ts = leads.map(function (l) { return team(l.id, model, 'chat'); });
        list.filter(function (n) { return n.split.role === 'part'; }).forEach(function (n) {
          var pick = null;
          if (n.me) pick = ts.filter(function (t) { return nodes.get(t.lead).partner; })[0];
          else if (n.partner) pick = ts.filter(function (t) { return t.lead === self; })[0];
          if (!pick && ts.length) {
            var region = str(n.m.region);
            var same = ts.filter(function (t) { return str(nodes.get(t.lead).m.region) === region; });
            var pool = same.length ? same : ts;
            pick = pool.reduce(function (a, b) { return b.members.length < a.members.length ? b : a; });
          }
          if (!pick) return;
          pick.members.push(n.id);
          var e = edge(pick.lead, n.id);
          if (e && !e.team) e.team = pick;
        });
      });
    }
    var myLead = teams.filter(function (t) { return t.members.indexOf(self) >= 0; })[0];
    peers.forEach(function (p) {
      var id = str(p.id);
      if (teams.some(function (t) { return t.members.indexOf(id) >= 0; })) return;
      var lead = myLead ? myLead.lead : self;
      var e = edge(lead, id);
      if (e && !e.team) e.team = myLead || team(self, str(obj(s.textPart).model) || 'partners', 'chat');
    });
    var mesh = obj(obj(obj(s.split).mesh).peers);
    if (!offline && self) {
      peers.concat(neigh).forEach(function (p) {
        var id = str(p.id), lk = obj(p.link), path = str(lk.path);
        if (path === 'hub' || !path) path = mesh[id] ? str(mesh[id]) : 'hub';
        var e = edge(self, id);
        if (e) { e.link = path; e.rtt = num(lk.rttMs); }
        var n = nodes.get(id);
        if (n) n.link = { path: path, rtt: num(lk.rttMs) };
      });
      Object.keys(mesh).forEach(function (id) {
        var e = edge(self, id);
        if (e && !e.link) e.link = str(mesh[id]) || 'direct';
      });
    }
    arr(obj(s.gossip).edges).forEach(function (p) {
      if (!Array.isArray(p) || p.length < 2) return;
      var e = edge(str(p[0]), str(p[1]));
      if (e) e.gossip = true;
    });
    if (country) {
      var biggest = {};
      nodes.forEach(function (n) { var c = str(n.m.country); if (c && (!biggest[c] || n.r > biggest[c].r)) biggest[c] = n; });
      nodes.forEach(function (n) { var b = biggest[str(n.m.country)]; if (b && b !== n) { var e = edge(n.id, b.id); if (e) e.country = true; } });
    }
    edges = Array.from(emap.values());
    edges.forEach(function (e) {
      var rr = e.a.r + e.b.r;
      if (e.team) { e.rest = 34 + rr; e.k = 1; }
      else if (e.link) { e.rest = 60 + rr; e.k = 0.5; }
      else if (e.gossip) { e.rest = 60 + rr; e.k = 0.2; }
      else { e.rest = 40 + rr; e.k = 0.12; }
      e.a.deg++; e.b.deg++;
    });

    // Placing the newcomers, and how much the layout warms.
    var many = fresh.length > nodes.size / 2;
    if (many) {
      fresh.forEach(function (n, i) {
        var a = i * 2.399963, rad = 14 * Math.sqrt(0.5 + i);
        n.x = Math.cos(a) * rad; n.y = Math.sin(a) * rad; n.placed = true;
      });
      heat = 1;
      for (var i = 0; i < 80; i++) step();
    } else {
      fresh.forEach(function (n) {
        var nb = null;
        edges.some(function (e) { var o = e.a === n ? e.b : e.b === n ? e.a : null; if (o && o.placed) { nb = o; return true; } return false; });
        var a = Math.random() * Math.PI * 2, base = nb || { x: 0, y: 0, r: 0 };
        n.x = base.x + Math.cos(a) * (base.r + 30); n.y = base.y + Math.sin(a) * (base.r + 30); n.placed = true;
      });
    }
    var teamEdges = edges.filter(function (e) { return e.team; }).length, linkEdges = edges.filter(function (e) { return e.link; }).length;
    var newShape = [edges.length, nodes.size, teamEdges, linkEdges].join('/');
    var changed = came + went;
    if (!many) {
      if (changed > 3 || (shape && newShape !== shape)) warm(0.35);
      else if (changed > 0) warm(0.15);
    }
    shape = newShape;
    if (reduce.matches) settle();
    var live = edges.filter(function (e) { return e.link === 'direct' || e.link === 'turn'; }).length;
    document.getElementById('ng-summary').textContent = fmtInt(recs.size) + ' members online · ' + teams.length + ' split teams · ' +
      peers.length + ' partners · ' + neigh.length + ' neighbours · ' + live + ' live links';
    if (selected && !nodes.has(selected)) closeDetail();
    void before;
  }

  function warm(v) { heat = Math.max(heat, v); }
  function settle() { var guard = 0; while (heat > 0.003 && guard++ < 2000) step(); heat = 0; }

  // ---- the force layout ----

  function step() {
    ticks++;
    heat += (target - heat) * (1 - Math.pow(0.003, 1 / 280));
    var list = Array.from(nodes.values());
    if (!list.length) return;
    repel(list);
    edges.forEach(function (e) {
      var dx = e.b.x - e.a.x, dy = e.b.y - e.a.y, l = Math.sqrt(dx * dx + dy * dy) || 1;
      var f = (l - e.rest) / l * heat * e.k / Math.max(1, Math.min(e.a.deg, e.b.deg));
      var wa = e.b.deg / (e.a.deg + e.b.deg), wb = 1 - wa;
      e.a.vx += dx * f * wa; e.a.vy += dy * f * wa;
      e.b.vx -= dx * f * wb; e.b.vy -= dy * f * wb;
    });
    var aspect = Math.min(1, H / W);
    list.forEach(function (n) {
      var c = 0.035 * heat * (n.deg ? 0.6 : 1.6);
      n.vx -= n.x * c * aspect; n.vy -= n.y * c;
    });
    collide(list);
    list.forEach(function (n) {
      if (drag && drag.n === n) { n.x = drag.x; n.y = drag.y; n.vx = n.vy = 0; return; }
      n.vx *= 0.58; n.vy *= 0.58;
      n.x += n.vx; n.y += n.vy;
    });
  }

  function repel(list) {
    var minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    list.forEach(function (n) { minX = Math.min(minX, n.x); minY = Math.min(minY, n.y); maxX = Math.max(maxX, n.x); maxY = Math.max(maxY, n.y); });
    var size = Math.max(maxX - minX, maxY - minY, 1) + 2;
    var root = { x0: minX - 1, y0: minY - 1, s: size, kids: null, body: null, q: 0, cx: 0, cy: 0 };
    function insert(c, n, depth) {
      if (!c.kids && !c.body) { c.body = n; return; }
      if (!c.kids) {
        var old = c.body;
        if (depth > 30 || (Math.abs(old.x - n.x) < 1e-9 && Math.abs(old.y - n.y) < 1e-9)) {
          n.x += (Math.random() - 0.5) * 0.001; n.y += (Math.random() - 0.5) * 0.001;
          c.extra = (c.extra || []).concat([n]);
          return;
        }
        c.kids = [null, null, null, null];
        c.body = null;
        place(c, old, depth);
      }
      place(c, n, depth);
    }
    function place(c, n, depth) {
      var h2 = c.s / 2, i = (n.x >= c.x0 + h2 ? 1 : 0) + (n.y >= c.y0 + h2 ? 2 : 0);
      if (!c.kids[i]) c.kids[i] = { x0: c.x0 + (i & 1 ? h2 : 0), y0: c.y0 + (i & 2 ? h2 : 0), s: h2, kids: null, body: null, q: 0, cx: 0, cy: 0 };
      insert(c.kids[i], n, depth + 1);
    }
    list.forEach(function (n) { n.q = -(22 + 4 * n.r); insert(root, n, 0); });
    (function mass(c) {
      var q = 0, x = 0, y = 0;
      if (c.kids) c.kids.forEach(function (k) { if (k) { mass(k); q += k.q; x += k.cx * k.q; y += k.cy * k.q; } });
      var bodies = (c.body ? [c.body] : []).concat(c.extra || []);
      bodies.forEach(function (b) { q += b.q; x += b.x * b.q; y += b.y * b.q; });
      c.q = q; c.cx = q ? x / q : 0; c.cy = q ? y / q : 0;
    })(root);
    list.forEach(function (n) {
      (function visit(c) {
        if (!c) return;
        var dx = c.cx - n.x, dy = c.cy - n.y, d2 = dx * dx + dy * dy;
        if (c.kids) {
          // A far cell acts as one body.
          if ((c.s * c.s) / Math.max(d2, 1) < 0.81) { if (d2 < 640000) push(dx, dy, d2, c.q); return; }
          c.kids.forEach(visit);
          return;
        }
        visitBodies(c);
      })(root);
      function visitBodies(c) {
        (c.body ? [c.body] : []).concat(c.extra || []).forEach(function (b) {
          if (b === n) return;
          var dx = b.x - n.x, dy = b.y - n.y, d2 = dx * dx + dy * dy;
          if (d2 < 640000) push(dx, dy, d2, b.q);
        });
      }
      function push(dx, dy, d2, q) {
        if (d2 < 1) d2 = 1;
        var f = q * heat / d2;
        n.vx += dx * f; n.vy += dy * f;
      }
    });
  }

  function collide(list) {
    var maxR = 0;
    list.forEach(function (n) { maxR = Math.max(maxR, n.r); });
    var cell = maxR * 2 + 4, grid = new Map();
    list.forEach(function (n) {
      var k = Math.floor(n.x / cell) + ',' + Math.floor(n.y / cell);
      (grid.get(k) || grid.set(k, []).get(k)).push(n);
    });
    list.forEach(function (n) {
      var gx = Math.floor(n.x / cell), gy = Math.floor(n.y / cell);
      for (var i = -1; i <= 1; i++) for (var j = -1; j <= 1; j++) {
        var c = grid.get((gx + i) + ',' + (gy + j));
        if (!c) continue;
        c.forEach(function (o) {
          if (o.id <= n.id) return;
          var dx = o.x - n.x, dy = o.y - n.y, d = Math.sqrt(dx * dx + dy * dy) || 0.01, min = n.r + o.r + 3;
          if (d >= min) return;
          var f = (min - d) / d * 0.35, wn = o.r / (n.r + o.r), wo = 1 - wn;
          n.x -= dx * f * wn; n.y -= dy * f * wn; o.x += dx * f * wo; o.y += dy * f * wo;
        });
      }
    });
  }

  function settled() { return heat <= 0.003 && !drag; }

  // ---- view and pointer ----

  function resize() {
    var c = canvas();
    if (!c) return;
    var w = c.parentNode.clientWidth || 600;
    var hh = w < 520 ? Math.max(320, w) : Math.max(380, Math.min(680, w * 0.62));
    dpr = Math.min(3, window.devicePixelRatio || 1);
    if (W !== w || H !== hh || c.width !== Math.round(w * dpr)) {
      W = w; H = hh;
      c.width = Math.round(w * dpr); c.height = Math.round(hh * dpr);
      c.style.height = hh + 'px';
    }
  }
  function fitTarget() {
    var minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    nodes.forEach(function (n) { minX = Math.min(minX, n.x - n.r); minY = Math.min(minY, n.y - n.r); maxX = Math.max(maxX, n.x + n.r); maxY = Math.max(maxY, n.y + n.r); });
    if (!isFinite(minX)) return { x: 0, y: 0, k: 1 };
    var k = Math.max(0.2, Math.min(1.6, Math.min((W - 56) / Math.max(1, maxX - minX), (H - 56) / Math.max(1, maxY - minY))));
    return { x: (minX + maxX) / 2, y: (minY + maxY) / 2, k: k };
  }
  function toWorld(px, py) { return { x: (px - W / 2) / view.k + view.x, y: (py - H / 2) / view.k + view.y }; }
  function toScreen(x, y) { return { x: (x - view.x) * view.k + W / 2, y: (y - view.y) * view.k + H / 2 }; }
  function hit(px, py) {
    var p = toWorld(px, py), best = null;
    nodes.forEach(function (n) {
      var d = Math.hypot(n.x - p.x, n.y - p.y);
      if (d <= n.r + Math.max(3, 6 / view.k) && (!best || d < best.d)) best = { n: n, d: d };
    });
    return best && best.n;
  }
  function zoom(f, px, py) {
    var before = toWorld(px, py);
    view.k = Math.max(0.15, Math.min(5, view.k * f));
    var after = toWorld(px, py);
    view.x += before.x - after.x; view.y += before.y - after.y;
    fitting = false; userZoom = true;
    kick();
  }

  function wire() {
    var c = canvas();
    if (!c) return;
    function local(ev) { var b = c.getBoundingClientRect(); return { x: ev.clientX - b.left, y: ev.clientY - b.top }; }
    c.addEventListener('wheel', function (ev) {
      ev.preventDefault();
      var p = local(ev), d = ev.deltaMode === 1 ? ev.deltaY * 0.05 / 0.0018 / 30 : ev.deltaY;
      zoom(ev.deltaMode === 1 ? (ev.deltaY > 0 ? 1 / 1.05 : 1.05) : Math.exp(-d * 0.0018), p.x, p.y);
    }, { passive: false });
    c.addEventListener('pointerdown', function (ev) {
      var p = local(ev), n = hit(p.x, p.y);
      c.setPointerCapture(ev.pointerId);
      if (n) { var w = toWorld(p.x, p.y); drag = { n: n, x: w.x, y: w.y, moved: false, sx: p.x, sy: p.y }; warm(0.25); }
      else pan = { x: p.x, y: p.y, vx: view.x, vy: view.y, moved: false };
      kick();
    });
    c.addEventListener('pointermove', function (ev) {
      var p = local(ev);
      if (drag) {
        var w = toWorld(p.x, p.y); drag.x = w.x; drag.y = w.y;
        if (Math.hypot(p.x - drag.sx, p.y - drag.sy) > 3) drag.moved = true;
        warm(0.25); kick(); return;
      }
      if (pan) {
        view.x = pan.vx - (p.x - pan.x) / view.k; view.y = pan.vy - (p.y - pan.y) / view.k;
        if (Math.hypot(p.x - pan.x, p.y - pan.y) > 3) { pan.moved = true; fitting = false; }
        kick(); return;
      }
      var n = hit(p.x, p.y);
      if (n !== hover) { hover = n; tooltip(n, p); kick(); } else if (n) tooltip(n, p);
    });
    c.addEventListener('pointerup', function () {
      if (drag && !drag.moved) openDetail(drag.n);
      else if (pan && !pan.moved) closeDetail();
      drag = null; pan = null;
    });
    c.addEventListener('pointerleave', function () { hover = null; tooltip(null); });
    c.addEventListener('dblclick', function (ev) { var p = local(ev); if (!hit(p.x, p.y)) { fitting = true; userZoom = false; kick(); } });
    document.getElementById('ng-zoom-in').addEventListener('click', function () { zoom(1.3, W / 2, H / 2); });
    document.getElementById('ng-zoom-out').addEventListener('click', function () { zoom(1 / 1.3, W / 2, H / 2); });
    document.getElementById('ng-fit').addEventListener('click', function () { fitting = true; userZoom = false; kick(); });
    var cc = document.getElementById('ng-country');
    cc.checked = country;
    cc.addEventListener('change', function () { country = cc.checked; lsSet('netGraphCountry', country ? '1' : '0'); rebuild(true); kick(); });
    window.addEventListener('resize', function () { if (visible()) { resize(); kick(); } });
    document.addEventListener('visibilitychange', function () { if (visible()) kick(); });
  }

  function badges(n) {
    return [n.me ? 'You' : '', n.partner ? 'Partner' : '', n.neighbor ? 'Neighbor' : '', n.busy ? 'busy' : ''].filter(Boolean);
  }
  function tooltip(n, p) {
    var t = document.getElementById('ng-tip');
    if (!n) { t.hidden = true; return; }
    var m = n.m, sp = n.split;
    fill(t, [
      h('div', null, h('b', { text: flag(m.country) + ' ' + n.id.replace(/^n-/, '').slice(0, 8) }), badges(n).length ? ' · ' + badges(n).join(', ') : ''),
      h('div', { text: m.gpu ? gpuShort(m.gpu) + (m.vramMB ? ' · ' + Math.round(num(m.vramMB) / 1024) + ' GB' : '') : 'CPU only' }),
      sp ? h('div', { text: (sp.role === 'head' ? 'Lead' : 'Part') + ' · ' + modelName(sp.model) }) : null,
      n.link ? h('div', { text: 'Link ' + n.link.path + (n.link.rtt ? ' · ' + Math.round(n.link.rtt) + ' ms' : '') }) : null,
      h('div', { class: 'muted', text: fmtInt(m.cores) + ' cores · ' + Math.round(num(m.ramMB) / 1024) + ' GB · ' + str(m.os) })
    ]);
    t.hidden = false;
    t.style.left = Math.min(W - 200, p.x + 14) + 'px';
    t.style.top = (p.y + 14) + 'px';
  }
  function openDetail(n) {
    selected = n.id;
    var d = document.getElementById('ng-detail');
    fill(d, [h('div', { class: 'row' }, h('span', { class: 'grow' }), h('button', { class: 'icon-btn', type: 'button', text: '×', 'aria-label': 'Close', onclick: closeDetail })),
      memberCard(n.m), memberDetail(n.m)]);
    d.hidden = false;
    kick();
  }
  function closeDetail() { selected = null; var d = document.getElementById('ng-detail'); if (d) d.hidden = true; kick(); }

  // ---- drawing ----

  function colours() {
    var cs = getComputedStyle(document.documentElement);
    return { text: cs.getPropertyValue('--text').trim() || '#111', muted: cs.getPropertyValue('--muted').trim() || '#666', card: cs.getPropertyValue('--card').trim() || '#fff',
      line: cs.getPropertyValue('--line').trim() || '#ddd', direct: '#10b981', turn: '#0ea5e9', hub: cs.getPropertyValue('--hub').trim() || '#999', accent: cs.getPropertyValue('--accent').trim() || '#4f46e5' };
  }

  function hull(pts) {
    pts = pts.slice().sort(function (a, b) { return a[0] - b[0] || a[1] - b[1]; });
    if (pts.length < 3) return pts;
    function cross(o, a, b) { return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]); }
    var lo = [], up = [];
    pts.forEach(function (p) { while (lo.length >= 2 && cross(lo[lo.length - 2], lo[lo.length - 1], p) <= 0) lo.pop(); lo.push(p); });
    pts.slice().reverse().forEach(function (p) { while (up.length >= 2 && cross(up[up.length - 2], up[up.length - 1], p) <= 0) up.pop(); up.push(p); });
    return lo.slice(0, -1).concat(up.slice(0, -1));
  }

  function draw(now) {
    frames++;
    var c = canvas(), ctx = c.getContext('2d'), col = colours();
    if (fitting) {
      var f = fitTarget(), e = reduce.matches ? 1 : 0.18;
      view.x += (f.x - view.x) * e; view.y += (f.y - view.y) * e; view.k += (f.k - view.k) * e;
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, W, H);
    ctx.save();
    ctx.translate(W / 2, H / 2); ctx.scale(view.k, view.k); ctx.translate(-view.x, -view.y);
    var q = searchQuery();
    var focus = null;
    if (selected && nodes.has(selected)) {
      focus = new Set([selected]);
      edges.forEach(function (e) { if (e.a.id === selected) focus.add(e.b.id); if (e.b.id === selected) focus.add(e.a.id); });
    }
    function dim(n) { return !!((focus && !focus.has(n.id)) || (q && recordText(n.m).indexOf(q) < 0)); }
    var maxR = 0;
    nodes.forEach(function (n) { maxR = Math.max(maxR, n.r); });
    teams.forEach(function (t) {
      var pts = [];
      t.members.forEach(function (id) {
        var n = nodes.get(id);
        if (!n) return;
        var pad = maxR + 10;
        for (var a = 0; a < 8; a++) pts.push([n.x + Math.cos(a * Math.PI / 4) * pad, n.y + Math.sin(a * Math.PI / 4) * pad]);
      });
      if (pts.length < 3) return;
      var hpts = hull(pts);
      ctx.beginPath();
      hpts.forEach(function (p, i) { if (i) ctx.lineTo(p[0], p[1]); else ctx.moveTo(p[0], p[1]); });
      ctx.closePath();
      ctx.globalAlpha = 0.08; ctx.fillStyle = KIND_COLOUR[t.kind] || KIND_COLOUR.chat; ctx.fill(); ctx.globalAlpha = 1;
    });
    // Edges batched by style, dimmed ones first.
    var styles = [
      ['country', function (e) { return e.country && !e.team && !e.link && !e.gossip; }, col.line, 1, [2, 4]],
      ['gossip', function (e) { return e.gossip && !e.team && !e.link; }, col.line, 1, []],
      ['hub', function (e) { return e.link === 'hub' && !e.team; }, col.hub, 1.2, [5, 5]],
      ['turn', function (e) { return e.link === 'turn' && !e.team; }, col.turn, 1.6, []],
      ['direct', function (e) { return e.link === 'direct' && !e.team; }, col.direct, 1.8, []]
    ];
    Object.keys(KIND_COLOUR).forEach(function (k) { styles.push(['team-' + k, function (e) { return e.team && e.team.kind === k; }, KIND_COLOUR[k], 3.2, []]); });
    [true, false].forEach(function (dimPass) {
      styles.forEach(function (st) {
        ctx.beginPath();
        var any = false;
        edges.forEach(function (e) {
          if (!st[1](e) || (dim(e.a) || dim(e.b)) !== dimPass) return;
          ctx.moveTo(e.a.x, e.a.y); ctx.lineTo(e.b.x, e.b.y); any = true;
        });
        if (!any) return;
        ctx.globalAlpha = dimPass ? 0.18 : 1;
        ctx.strokeStyle = st[2]; ctx.lineWidth = st[3] / Math.max(0.6, view.k * 0.9); ctx.setLineDash(st[4]);
        ctx.stroke();
      });
      // A team edge that is also a live link gets a thin core in the link's colour.
      ['direct', 'turn'].forEach(function (lk) {
        ctx.beginPath();
        var any = false;
        edges.forEach(function (e) { if (e.team && e.link === lk && (dim(e.a) || dim(e.b)) === dimPass) { ctx.moveTo(e.a.x, e.a.y); ctx.lineTo(e.b.x, e.b.y); any = true; } });
        if (!any) return;
        ctx.globalAlpha = dimPass ? 0.18 : 1; ctx.strokeStyle = col[lk]; ctx.lineWidth = 1; ctx.setLineDash([]); ctx.stroke();
      });
    });
    ctx.setLineDash([]); ctx.globalAlpha = 1;
    if (!reduce.matches) packets(ctx, now, col);
    // Members.
    nodes.forEach(function (n) {
      ctx.globalAlpha = dim(n) ? 0.25 : 1;
      var fillC = n.offline ? '#9ca3af' : MAKER_COLOUR[n.maker];
      if (n.me && !n.offline) { ctx.shadowColor = col.accent; ctx.shadowBlur = 16; }
      ctx.beginPath(); ctx.arc(n.x, n.y, n.r, 0, Math.PI * 2); ctx.fillStyle = fillC; ctx.fill();
      ctx.shadowBlur = 0;
      if (n.me || (n.split && n.split.role === 'head') || teams.some(function (t) { return t.lead === n.id; })) {
        ctx.beginPath(); ctx.arc(n.x, n.y, n.r + 3, 0, Math.PI * 2);
        ctx.strokeStyle = n.me ? col.accent : col.text; ctx.lineWidth = 1.5; ctx.setLineDash(n.offline ? [3, 3] : []); ctx.stroke(); ctx.setLineDash([]);
      }
      if (q && recordText(n.m).indexOf(q) >= 0) {
        ctx.beginPath(); ctx.arc(n.x, n.y, n.r + 6, 0, Math.PI * 2); ctx.setLineDash([4, 3]); ctx.strokeStyle = col.accent; ctx.stroke(); ctx.setLineDash([]);
      }
      if (n.r * view.k >= 9 && MAKER_MARK[n.maker]) {
        ctx.fillStyle = '#fff'; ctx.font = '600 ' + Math.round(n.r * 0.9) + 'px Inter, sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
        ctx.fillText(MAKER_MARK[n.maker], n.x, n.y + 0.5);
      }
    });
    ctx.globalAlpha = 1;
    ctx.restore();
    labels(ctx, col);
  }

  function packets(ctx, now, col) {
    var teamLinks = edges.filter(function (e) { return e.team; }).slice(0, 320);
    teamLinks.forEach(function (e) {
      var lead = nodes.get(e.team.lead), busy = lead && lead.busy, lap = busy ? 950 : 2200;
      var t = (now % lap) / lap;
      [t, 1 - t].forEach(function (p, i) {
        var x = e.a.x + (e.b.x - e.a.x) * p, y = e.a.y + (e.b.y - e.a.y) * p;
        ctx.fillStyle = KIND_COLOUR[e.team.kind] || KIND_COLOUR.chat;
        if (busy) { ctx.shadowColor = ctx.fillStyle; ctx.shadowBlur = 8; }
        var k = e.team.kind;
        ctx.beginPath();
        if (k === 'image') ctx.rect(x - 2.5, y - 2.5, 5, 5);
        else if (k === 'video') { ctx.rect(x - 3.5, y - 2.5, 7, 5); }
        else if (k === 'audio') { ctx.arc(x, y, 3, 0, Math.PI * 2); ctx.lineWidth = 1.4; ctx.strokeStyle = ctx.fillStyle; ctx.stroke(); ctx.shadowBlur = 0; return; }
        else ctx.arc(x, y, 2.4, 0, Math.PI * 2);
        ctx.fill(); ctx.shadowBlur = 0;
        void i;
      });
    });
    [['direct', 2600], ['turn', 3400]].forEach(function (lk) {
      edges.filter(function (e) { return e.link === lk[0]; }).slice(0, 260).forEach(function (e) {
        var t = (now % lk[1]) / lk[1];
        [t, (t + 0.5) % 1].forEach(function (p) {
          ctx.beginPath(); ctx.arc(e.a.x + (e.b.x - e.a.x) * p, e.a.y + (e.b.y - e.a.y) * p, 1.8, 0, Math.PI * 2); ctx.fillStyle = col[lk[0]]; ctx.fill();
        });
      });
    });
    nodes.forEach(function (n) {
      var working = n.me || n.busy || teams.some(function (t) { return t.members.indexOf(n.id) >= 0; });
      var period = working ? 2400 : 6500, t = ((now + n.x * 7) % period) / period;
      if (!working && t > 0.25) return;
      var k = working ? t : t * 4;
      ctx.beginPath(); ctx.arc(n.x, n.y, n.r + 2 + k * 12, 0, Math.PI * 2);
      ctx.globalAlpha = (1 - k) * 0.35; ctx.strokeStyle = n.me ? col.accent : MAKER_COLOUR[n.maker]; ctx.lineWidth = 1.2; ctx.stroke(); ctx.globalAlpha = 1;
    });
  }

  function labels(ctx, col) {
    var taken = [];
    nodes.forEach(function (n) { var p = toScreen(n.x, n.y), r = n.r * view.k; taken.push([p.x - r, p.y - r, p.x + r, p.y + r]); });
    function free(b) { return taken.every(function (t) { return b[2] < t[0] || b[0] > t[2] || b[3] < t[1] || b[1] > t[3]; }); }
    ctx.font = '500 11px Inter, sans-serif'; ctx.textBaseline = 'middle';
    teams.forEach(function (t) {
      var lead = nodes.get(t.lead);
      if (!lead) return;
      var top = Infinity, cx = 0, k = 0;
      t.members.forEach(function (id) { var n = nodes.get(id); if (n) { var p = toScreen(n.x, n.y); top = Math.min(top, p.y - n.r * view.k); cx += p.x; k++; } });
      var text = modelName(t.model), w = ctx.measureText(text).width + 14, x = cx / k - w / 2, y = top - 26;
      ctx.fillStyle = KIND_COLOUR[t.kind] || KIND_COLOUR.chat; roundRect(ctx, x, y, w, 18, 9); ctx.fill();
      ctx.fillStyle = '#fff'; ctx.textAlign = 'center'; ctx.fillText(text, x + w / 2, y + 9);
      taken.push([x, y, x + w, y + 18]);
    });
    var cands = [];
    nodes.forEach(function (n) {
      var lead = teams.some(function (t) { return t.lead === n.id; });
      var must = n.me || lead;
      if (!must && n.r * view.k < 15) return;
      var text = n.me ? 'You' : lead ? 'Lead · ' + modelName((teams.filter(function (t) { return t.lead === n.id; })[0] || {}).model) : flag(n.m.country) + ' ' + n.id.replace(/^n-/, '').slice(0, 8);
      cands.push({ n: n, text: text, must: must });
    });
    cands.sort(function (a, b) { return (b.must - a.must) || (b.n.r - a.n.r); });
    cands.slice(0, 60).forEach(function (c) {
      var p = toScreen(c.n.x, c.n.y), r = c.n.r * view.k, w = ctx.measureText(c.text).width + 8, hh = 14;
      var spots = [[p.x - w / 2, p.y + r + 3], [p.x - w / 2, p.y - r - 3 - hh], [p.x + r + 3, p.y - hh / 2], [p.x - r - 3 - w, p.y - hh / 2]];
      for (var i = 0; i < spots.length; i++) {
        var b = [spots[i][0], spots[i][1], spots[i][0] + w, spots[i][1] + hh];
        if (free(b) || (c.must && i === spots.length - 1)) {
          var use = free(b) ? b : [spots[0][0], spots[0][1], spots[0][0] + w, spots[0][1] + hh];
          ctx.globalAlpha = 0.85; ctx.fillStyle = col.card; roundRect(ctx, use[0], use[1], w, hh, 5); ctx.fill(); ctx.globalAlpha = 1;
          ctx.fillStyle = c.n.me ? col.accent : col.text; ctx.textAlign = 'center'; ctx.fillText(c.text, use[0] + w / 2, use[1] + hh / 2);
          taken.push(use);
          break;
        }
      }
    });
    var live = edges.filter(function (e) { return (e.a.me || e.b.me) && (e.link === 'direct' || e.link === 'turn') && e.rtt > 0; });
    if (live.length <= 10 && W >= 520) {
      live.forEach(function (e) {
        var a = toScreen(e.a.x, e.a.y), b = toScreen(e.b.x, e.b.y), text = Math.round(e.rtt) + ' ms', w = ctx.measureText(text).width + 10;
        var x = (a.x + b.x) / 2 - w / 2, y = (a.y + b.y) / 2 - 8;
        ctx.fillStyle = col[e.link]; roundRect(ctx, x, y, w, 16, 8); ctx.fill();
        ctx.fillStyle = '#fff'; ctx.textAlign = 'center'; ctx.fillText(text, x + w / 2, y + 8);
      });
    }
  }
  function roundRect(ctx, x, y, w, hh, r) {
    ctx.beginPath(); ctx.moveTo(x + r, y); ctx.arcTo(x + w, y, x + w, y + hh, r); ctx.arcTo(x + w, y + hh, x, y + hh, r);
    ctx.arcTo(x, y + hh, x, y, r); ctx.arcTo(x, y, x + w, y, r); ctx.closePath();
  }

  // ---- frames ----

  function kick() {
    if (running || !visible()) return;
    running = true;
    requestAnimationFrame(frame);
  }
  function frame(now) {
    if (!visible()) { running = false; return; }
    resize();
    var moving = !settled();
    if (moving) step();
    var easing = fitting && Math.abs(fitTarget().k - view.k) > 0.002;
    if (moving || easing || drag || pan || now - lastLiving >= 33) {
      lastLiving = now;
      draw(now);
    }
    if (reduce.matches && !moving && !easing && !drag && !pan) { running = false; return; }
    requestAnimationFrame(frame);
  }

  function update() {
    if (!visible()) return;
    if (state !== seenState || netData !== seenNet) {
      seenState = state; seenNet = netData;
      rebuild(false);
    }
    resize();
    kick();
  }
  setInterval(update, 1000);

  document.addEventListener('DOMContentLoaded', wire);

  return {
    update: update,
    setMode: function (m) { mode = m === 'list' ? 'list' : 'graph'; if (mode === 'graph') { seenState = null; update(); } },
    stats: function () { return { nodes: nodes.size, edges: edges.length, ticks: ticks, frames: frames, heat: heat }; },
    settled: settled,
    pos: function (id) { var n = nodes.get(id); return n ? toScreen(n.x, n.y) : null; },
    reheat: function (v) { warm(v === undefined ? 0.35 : v); kick(); },
    radius: radiusOf,
    maker: makerOf
  };
})();
