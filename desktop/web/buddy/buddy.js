// Tumo's page: drawn in the window program's transparent window (overlay mode, when the window
// offers its ipc bridge) or in a normal tab (preview). It polls the companion state, reacts to
// events, plays moves from sprite sheets and posts the member's actions. Every text from the
// node or the service is shown as text, never as markup.
(function () {
  'use strict';
  var SIZE = 104, PER_ROW = 8, MAX_LOADED = 36, MAX_LOADING = 3;
  var params = new URLSearchParams(location.search);
  var runId = params.get('run') || '';
  var ground = parseInt(params.get('ground') || '0', 10) || 0;
  var overlay = !!(window.ipc && typeof window.ipc.postMessage === 'function');
  if (!overlay) document.body.classList.add('preview');
  function send(m) { if (overlay) window.ipc.postMessage(JSON.stringify(m)); }
  function $(id) { return document.getElementById(id); }

  var floorY = window.innerHeight;
  var cursor = { x: 0, y: 0, at: Date.now(), seen: false };
  window.tumoFloor = function (px) {
    px = Number(px);
    if (px > 200 && px <= window.innerHeight + 2) floorY = px;
  };
  window.tumoCursor = function (x, y) {
    x = Number(x); y = Number(y);
    if (Math.abs(x - cursor.x) + Math.abs(y - cursor.y) > 2) cursor.at = Date.now();
    cursor.x = x; cursor.y = y; cursor.seen = true;
  };
  document.addEventListener('mousemove', function (e) { window.tumoCursor(e.clientX, e.clientY); });

  function api(path, body) {
    var o = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Quorlin': '1', 'content-type': 'application/json' } };
    if (body !== undefined) o.body = JSON.stringify(body);
    return fetch('/api' + path, o).then(function (r) {
      return r.json().then(function (j) {
        if (!r.ok || !j || typeof j !== 'object') throw new Error('answer ' + r.status);
        return j;
      });
    });
  }

  // ---- place on screen ----
  var strip = $('strip'), tumo = $('tumo'), sprite = $('sprite'), bubble = $('bubble'), coinEl = $('coin');
  var stripW = Math.max(340, SIZE * 3.2), stripX = window.innerWidth - stripW;
  var pos = { x: stripW - SIZE, y: 0 }, vy = 0, vx = 0, flung = false, dragging = false, facing = 1;
  // The strip is centred on where Tumo stands now, as far as the screen allows.
  function settle() {
    var wx = stripX + pos.x;
    stripX = Math.max(0, Math.min(window.innerWidth - stripW, wx + SIZE / 2 - stripW / 2));
    pos.x = wx - stripX;
  }
  function layout() {
    stripX = Math.max(0, Math.min(window.innerWidth - stripW, stripX));
    strip.style.left = stripX + 'px';
    strip.style.width = stripW + 'px';
    strip.style.bottom = (window.innerHeight - floorY + ground) + 'px';
    tumo.style.left = pos.x + 'px';
    tumo.style.bottom = pos.y + 'px';
    // Past the strip's edge only the part still inside shows, as if from behind a corner.
    var cl = peek ? Math.max(0, -pos.x) : 0, cr = peek ? Math.max(0, pos.x + SIZE - stripW) : 0;
    tumo.style.clipPath = cl || cr ? 'inset(0 ' + Math.min(SIZE, cr) + 'px 0 ' + Math.min(SIZE, cl) + 'px)' : '';
    bubble.style.left = Math.max(0, Math.min(stripW - 240, pos.x - 60)) + 'px';
    bubble.style.bottom = (pos.y + SIZE + 8) + 'px';
  }

  // ---- sprites ----
  var moves = {}, order = [], loaded = {}, loading = 0, wanted = [];
  function loadManifest() {
    fetch('sprites/manifest.json').then(function (r) { if (!r.ok) throw new Error(); return r.json(); }).then(function (m) {
      var list = Array.isArray(m && m.moves) ? m.moves : [];
      list.forEach(function (mv) {
        if (!mv || typeof mv.name !== 'string' || !/^[a-z0-9_]+$/.test(mv.name)) return;
        moves[mv.name] = { name: mv.name, frames: Math.max(1, mv.frames | 0), fps: Number(mv.fps) || 10, essential: !!mv.essential, dx: Number(mv.dx) || 0 };
        order.push(mv.name);
      });
      wanted = order.filter(function (n) { return moves[n].essential; }).concat(order.filter(function (n) { return !moves[n].essential; }));
      pump();
    }).catch(function () { setTimeout(loadManifest, 5000); });
  }
  function pump() {
    while (loading < MAX_LOADING && wanted.length && Object.keys(loaded).length + loading < MAX_LOADED) {
      var name = wanted.shift();
      if (loaded[name]) continue;
      loading++;
      (function (n) {
        var img = new Image();
        img.src = 'sprites/' + n + '.webp';
        img.decode().then(function () { loaded[n] = img; }, function () {}).then(function () { loading--; pump(); });
      })(name);
    }
  }
  setInterval(function () {
    var drop = Object.keys(loaded).filter(function (n) { return !moves[n].essential && n !== act; }).slice(0, 5);
    var add = order.filter(function (n) { return !loaded[n] && wanted.indexOf(n) < 0; }).slice(0, drop.length);
    if (!add.length) return;
    drop.forEach(function (n) { delete loaded[n]; wanted.push(n); });
    wanted = add.concat(wanted);
    pump();
  }, 180000);

  // ---- moves ----
  var st = {}, act = 'idle', actFrame = 0, actUntil = 0, recent = [];
  function locked() { return Array.isArray(st.locked) ? st.locked : []; }
  function ready() { return Object.keys(loaded).filter(function (n) { return locked().indexOf(n) < 0; }); }
  function play(name, ms) {
    if (!loaded[name] || locked().indexOf(name) >= 0) name = loaded.idle ? 'idle' : name;
    act = name; actFrame = 0;
    actUntil = Date.now() + (ms || 2400);
    recent.push(name);
    if (recent.length > 8) recent.shift();
  }
  function say(text, ms) {
    bubble.textContent = String(text).slice(0, 200);
    bubble.hidden = false;
    clearTimeout(say.t);
    say.t = setTimeout(function () { bubble.hidden = true; }, ms || 5000);
  }

  // ---- frames and frame times ----
  var times = [], lastT = 0, frameAcc = 0;
  function tick(t) {
    if (lastT) times.push(t - lastT);
    if (times.length > 2000) times.shift();
    var dt = lastT ? Math.min(100, t - lastT) : 16;
    lastT = t;
    if (!dragging) {
      var top = Math.max(0, floorY - ground - SIZE);
      if (pos.y > 0 || vy > 0) { vy -= dt * 0.003; pos.y = Math.max(0, Math.min(top, pos.y + vy * dt)); if (pos.y === 0) vy = 0; if (pos.y === top) vy = Math.min(vy, 0); }
      if (flung) fly(dt);
      else if (peek) peekStep(dt);
      else if (chasing && Date.now() < chasing) {
        var target = cursor.x - stripX - SIZE / 2;
        var step = Math.sign(target - pos.x) * Math.min(Math.abs(target - pos.x), dt * 0.25);
        if (step) facing = step > 0 ? 1 : -1;
        pos.x = Math.max(0, Math.min(stripW - SIZE, pos.x + step));
      } else if (cursor.seen && Date.now() - cursor.at < 30000 && Math.abs(cursor.x - (stripX + pos.x + SIZE / 2)) > SIZE / 4) {
        facing = cursor.x < stripX + pos.x + SIZE / 2 ? -1 : 1;  // looks at the pointer
      }
    }
    var mv = moves[act], img = loaded[act];
    if (img && mv) {
      frameAcc += dt;
      var per = 1000 / mv.fps;
      while (frameAcc >= per) { frameAcc -= per; actFrame = (actFrame + 1) % mv.frames; }
      sprite.style.backgroundImage = 'url(sprites/' + act + '.webp)';
      sprite.style.backgroundPosition = (-(actFrame % PER_ROW) * SIZE) + 'px ' + (-Math.floor(actFrame / PER_ROW) * SIZE) + 'px';
      sprite.classList.remove('missing');
    } else sprite.classList.add('missing');
    sprite.classList.toggle('flip', facing < 0);
    tumo.classList.toggle('flung', flung);
    if (Date.now() > actUntil && act !== 'idle') play('idle', 4000);
    layout();
    hits();
    requestAnimationFrame(tick);
  }
  var chasing = 0;

  // A throw: sideways speed kept in the air, bounced off the screen's sides, slowed on the
  // floor; where it comes to rest the strip follows.
  function fly(dt) {
    pos.x += vx * dt;
    var wx = stripX + pos.x;
    if (wx < 0) { pos.x = -stripX; vx = Math.abs(vx) * 0.5; }
    else if (wx > window.innerWidth - SIZE) { pos.x = window.innerWidth - SIZE - stripX; vx = -Math.abs(vx) * 0.5; }
    if (Math.abs(vx) > 0.05) facing = vx > 0 ? 1 : -1;
    if (pos.y === 0) vx *= Math.max(0, 1 - dt * 0.008);
    if (pos.y === 0 && vy === 0 && Math.abs(vx) < 0.03) { flung = false; vx = 0; settle(); }
  }
  function fling(v) {
    var MAX = 3;
    vx = Math.max(-MAX, Math.min(MAX, v.x));
    vy = Math.max(0, Math.min(MAX, v.y));
    flung = true;
    play(vy > 0.5 ? 'fly' : 'run', 1500);
  }

  // Peeking: out past the strip's nearer edge, a moment away, then half back in to look.
  var peek = null;
  function startPeek() {
    var edge = pos.x + SIZE / 2 < stripW / 2 ? -1 : 1;
    peek = { edge: edge, phase: 'out', until: 0 };
    facing = edge;
    play('run', 3000);
  }
  function peekStep(dt) {
    var p = peek, now = Date.now();
    var goal = { out: p.edge < 0 ? -SIZE : stripW, look: p.edge < 0 ? -SIZE * 0.55 : stripW - SIZE * 0.45,
      back: p.edge < 0 ? 16 : stripW - SIZE - 16 }[p.phase];
    if (p.phase === 'away' || p.phase === 'look') {
      if (p.phase === 'look' && Math.abs(goal - pos.x) > 0.5) pos.x += Math.sign(goal - pos.x) * Math.min(Math.abs(goal - pos.x), dt * 0.08);
      if (now < p.until) return;
      if (p.phase === 'away') { p.phase = 'look'; p.until = now + 2600; facing = -p.edge; play('peek', 2600); }
      else { p.phase = 'back'; facing = -p.edge; play('run', 2000); }
      return;
    }
    var d = goal - pos.x;
    pos.x += Math.sign(d) * Math.min(Math.abs(d), dt * 0.2);
    if (Math.abs(d) > 0.5) return;
    if (p.phase === 'out') { p.phase = 'away'; p.until = now + 1200 + Math.random() * 1800; }
    else peek = null;
  }

  // ---- the window's input area ----
  var lastHits = '', lastHitAt = 0;
  function rectOf(e, margin) {
    var r = e.getBoundingClientRect();
    return [r.left - margin, r.top - margin, r.width + 2 * margin, r.height + 2 * margin];
  }
  function snap(r) {
    var x0 = Math.floor(r[0] / 32) * 32, y0 = Math.floor(r[1] / 32) * 32;
    return [x0, y0, Math.ceil((r[0] + r[2]) / 32) * 32 - x0, Math.ceil((r[1] + r[3]) / 32) * 32 - y0];
  }
  function hits() {
    if (!overlay || Date.now() - lastHitAt < 100) return;
    var list;
    if (dragging) list = [[0, 0, window.innerWidth, window.innerHeight]];
    else {
      var r = tumo.getBoundingClientRect(), s = SIZE * 0.12;
      list = [snap([r.left + s, r.top + s, r.width - 2 * s, r.height - 2 * s])];
      [$('chat'), $('menu'), coinEl].forEach(function (e) { if (!e.hidden) list.push(snap(rectOf(e, 6))); });
    }
    var key = JSON.stringify(list);
    if (key === lastHits) return;
    lastHits = key; lastHitAt = Date.now();
    send({ hit: list });
  }

  // ---- the state poll ----
  var since = 0, firstPoll = true, fails = 0, checking = false, chatOpen = false, focused = false, touched = 0;
  function away() { return st.idle === true && Date.now() - cursor.at > 120000; }
  function working() { return st.idle === false && Date.now() - touched > 90000; }
  function poll() {
    var q = new URLSearchParams({ since: String(since), x: String(Math.round(stripX + pos.x)), y: String(Math.round(pos.y)), chat: chatOpen ? '1' : '0', act: act, focus: focused ? '1' : '0' });
    if (times.length) {
      var s = times.slice().sort(function (a, b) { return a - b; });
      q.set('fn', String(s.length));
      q.set('f50', s[Math.floor(s.length * 0.5)].toFixed(1));
      q.set('f95', s[Math.min(s.length - 1, Math.floor(s.length * 0.95))].toFixed(1));
      q.set('fmax', s[s.length - 1].toFixed(1));
      q.set('fdrop', String(s.filter(function (v) { return v > 25; }).length));
      times = [];
    }
    api('/buddy/state?' + q.toString()).then(function (s) { fails = 0; onState(s); }, function () {
      if (++fails >= 4) send({ quit: true });
    });
  }
  function onState(s) {
    st = s;
    if (overlay && (s.visible === false || (runId && s.run !== runId))) { send({ quit: true }); return; }
    var evs = Array.isArray(s.events) ? s.events : [];
    if (!firstPoll) evs.forEach(react);
    firstPoll = false;
    if (typeof s.seq === 'number') since = s.seq;
    if (s.checkedIn === false && !checking) {
      checking = true;
      api('/buddy/do', { do: 'checkin' }).then(function (a) {
        checking = false;
        if (a.new) say(a.streak > 1 ? 'Day ' + a.streak + ' in a row! 🔥' : 'Hi! Nice to see you 👋');
      }, function () { checking = false; });
    }
    if (!s.clicked && bubble.hidden && Math.random() < 0.05) say('Click me to chat!');
    else if (s.clicked && !s.menued && Math.random() < 0.03) say('Right-click me for more');
    drawMenu();
  }
  var REACT = {
    online: ['wave', 'Back online!'], offline: ['sad', 'Lost the connection…'], qln: ['dance', 'Our AI chain is running!'],
    bandwidth: ['run', function (t) { return 'Shared ' + t + ' of bandwidth'; }], gpujob: ['work', 'GPU job!'], cpujob: ['work', 'CPU job!'],
    storage: ['box', function (t) { return 'Holding ' + t + ' file pieces'; }], friend: ['wave', function (t) { return 'A friend came online ' + flag(t); }],
    milestone: ['fireworks', function (t) { return t + ' points today! 🎉'; }], levelup: ['jump', function (t) { return 'Level ' + t + '!'; }],
    job: ['nod', ''], notice: ['point', function (t) { return short(t) + ' — see the app'; }], leader: ['superhero', 'We lead an AI chain!'],
    partner: ['nod', 'We hold part of an AI chain'], points: ['coin', 'Points!'], moment: ['wave', function (t) { return t; }],
    update: ['wave', 'Updating, back soon'], community: ['jump', function (t) { return t; }],
  };
  function short(t) { t = String(t || ''); return t.length > 90 ? t.slice(0, 89) + '…' : t; }
  function flag(cc) {
    cc = String(cc || '').toUpperCase();
    if (!/^[A-Z]{2}$/.test(cc)) return '';
    return String.fromCodePoint(0x1f1e6 + cc.charCodeAt(0) - 65, 0x1f1e6 + cc.charCodeAt(1) - 65);
  }
  function react(e) {
    if (!e || typeof e.kind !== 'string') return;
    if (working() && e.kind !== 'notice' && e.kind !== 'offline') return;
    var r = REACT[e.kind];
    if (!r) return;
    play(r[0]);
    var line = typeof r[1] === 'function' ? r[1](typeof e.text === 'string' ? e.text : '') : r[1];
    if (line) say(line);
  }

  // ---- the brain ----
  var history = [];
  function brain(user, choices, talk) {
    var t = new Date();
    var task = 'It is ' + t.toLocaleTimeString() + ' on ' + t.toLocaleDateString(undefined, { weekday: 'long' }) + '. The member is ' + (away() ? 'away' : 'around') +
      '. The computer is ' + (st.earning ? 'earning' : 'resting') + '. Level ' + st.level + ', streak ' + st.streak + ', recent moves ' + recent.join(', ') +
      ', points today ' + ((st.today && st.today.points) || 0) + '. ' + user;
    return api('/buddy/brain', { system: 'You are Tumo, a small cheerful desktop buddy of a Quorlin member.', user: task, choices: choices, history: history.slice(-6), talk: !!talk });
  }
  function nextMove() {
    if (dragging || flung || peek) return;
    // Now and then, instead of a move in place: a flight up, a peek from the edge, a chase.
    if (!working() && !away() && !chatOpen && menu.hidden) {
      var roll = Math.random();
      if (roll < 0.05) { vy = 1.3 + Math.random() * 0.4; play('fly', 1800); return; }
      if (roll < 0.1) { startPeek(); return; }
      if (roll < 0.15 && cursor.seen && Date.now() - cursor.at < 15000) { chasing = Date.now() + 6000; play('run', 6000); return; }
    }
    var r = ready().filter(function (n) { return recent.indexOf(n) < 0; });
    if (!r.length) return;
    if (Math.random() < 0.3 && !chatOpen) {
      brain('Pick your next move.', r.slice(0, 200), false).then(function (a) {
        play(a.action || r[Math.floor(Math.random() * r.length)]);
        if (a.say && !working()) say(a.say);
      }, function () { play(r[Math.floor(Math.random() * r.length)]); });
    } else play(r[Math.floor(Math.random() * r.length)]);
  }
  setInterval(function () { if (Date.now() > actUntil) nextMove(); }, 7000);

  // ---- chat ----
  var chat = $('chat'), input = $('chat-input');
  function openChat() {
    chatOpen = true; chat.hidden = false;
    chat.style.left = Math.max(0, stripX + pos.x - 60) + 'px';
    chat.style.bottom = (window.innerHeight - floorY + ground + pos.y + SIZE + 60) + 'px';
    send({ focus: true }); focused = true; input.focus();
  }
  function closeChat() { chatOpen = false; chat.hidden = true; send({ blur: true }); focused = false; }
  input.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeChat(); });
  chat.addEventListener('submit', function (e) {
    e.preventDefault();
    var words = input.value.trim().slice(0, 160);
    input.value = '';
    if (!words) return;
    touched = Date.now();
    var w = st.work || {}, today = st.today || {};
    if (/earn|point|bandwidth|gpu|cpu|storage/i.test(words)) {
      say('Today: ' + Math.round(today.points || 0) + ' points · ' + ((w.bytes || 0) / 1048576).toFixed(1) + ' MB shared · GPU ' + (w.gpuBusy ? 'busy' : 'idle') +
        ' · CPU ' + (w.cpuBusy ? 'busy' : 'idle') + ' · ' + (w.pieces || 0) + ' storage pieces');
      return;
    }
    var r = ready();
    brain('The member says: ' + words, r.length ? r.slice(0, 200) : ['idle'], true).then(function (a) {
      history.push({ role: 'user', content: words }, { role: 'assistant', content: a.say || '' });
      history = history.slice(-6);
      if (a.action) play(a.action);
      if (a.say) say(a.say, 8000);
    }, function () { play(r[Math.floor(Math.random() * r.length)] || 'idle'); });
  });

  // ---- clicks, drags, the menu ----
  var clicks = 0, clickTimer = 0, down = null;
  tumo.addEventListener('pointerdown', function (e) {
    if (e.button !== 0) return;
    down = { x: e.clientX, y: e.clientY, px: pos.x, py: pos.y, moved: false, trail: [] };
    peek = null; flung = false; vx = 0; chasing = 0;
    tumo.setPointerCapture(e.pointerId);
  });
  tumo.addEventListener('pointermove', function (e) {
    if (!down) return;
    var dx = e.clientX - down.x, dy = e.clientY - down.y;
    if (!down.moved && Math.abs(dx) + Math.abs(dy) < 6) return;
    down.moved = true; dragging = true;
    pos.x = down.px + dx; pos.y = Math.max(0, down.py - dy);
    down.trail.push({ x: e.clientX, y: e.clientY, t: e.timeStamp });
    if (down.trail.length > 6) down.trail.shift();
  });
  // The pointer's speed over its last moves (px per ms, up positive); none when it had
  // stopped before the release.
  function releaseSpeed(trail, t) {
    var last = trail[trail.length - 1];
    if (trail.length < 2 || t - last.t > 120) return { x: 0, y: 0 };
    var first = trail[0];
    for (var i = 0; i < trail.length - 1; i++) if (last.t - trail[i].t <= 120) { first = trail[i]; break; }
    var span = Math.max(1, last.t - first.t);
    return { x: (last.x - first.x) / span, y: (first.y - last.y) / span };
  }
  tumo.addEventListener('pointerup', function (e) {
    if (!down) return;
    var moved = down.moved, v = moved ? releaseSpeed(down.trail, e.timeStamp) : null;
    down = null;
    touched = Date.now();
    if (moved) {
      dragging = false;
      if (Math.abs(v.x) + Math.abs(v.y) > 0.3) fling(v);
      else settle();
      layout();
      return;
    }
    if (!st.clicked) api('/buddy/do', { do: 'clicked' }).catch(function () {});
    clicks++;
    clearTimeout(clickTimer);
    clickTimer = setTimeout(function () {
      if (clicks === 1) { if (chatOpen) closeChat(); else openChat(); }
      else if (clicks === 2) { vy = 0.9; play('jump', 1200); }
      else { play('annoyed', 2000); say('Hey! 😤'); }
      clicks = 0;
    }, 350);
  });
  var menu = $('menu');
  tumo.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    touched = Date.now();
    if (!st.menued) api('/buddy/do', { do: 'menued' }).catch(function () {});
    menu.hidden = !menu.hidden;
    menu.style.left = Math.max(0, Math.min(window.innerWidth - 250, stripX + pos.x - 60)) + 'px';
    menu.style.bottom = (window.innerHeight - floorY + ground + SIZE + 20) + 'px';
    drawMenu();
  });
  function drawMenu() {
    if (menu.hidden) return;
    var lv = Number(st.level) || 1, start = 8 * (lv - 1) * (lv - 1), next = Number(st.nextXP) || 8, xp = Number(st.xp) || 0;
    $('m-stats').textContent = 'Level ' + lv + ' · streak ' + (st.streak || 0) + ' · jobs ' + (st.jobs || 0) + ' · coins ' + (st.coins || 0) + ' · pets ' + (st.pets || 0);
    $('m-bar').firstChild.style.width = Math.max(0, Math.min(100, (xp - start) / Math.max(1, next - start) * 100)) + '%';
    var t = st.today || {};
    $('m-today').textContent = 'Today: ' + Math.round(t.points || 0) + ' points (bandwidth ' + Math.round(t.bwPts || 0) + ', CPU ' + Math.round(t.cpuPts || 0) +
      ', GPU ' + Math.round(t.gpuPts || 0) + ', storage ' + Math.round(t.stoPts || 0) + ')';
  }
  menu.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    var a = b.getAttribute('data-act');
    menu.hidden = true;
    if (a === 'pet') { play('happy'); api('/buddy/do', { do: 'pet' }).catch(function () {}); }
    else if (a === 'dance') play('dance', 4000);
    else if (a === 'chase') chasing = Date.now() + 10000;
    else if (a === 'drop') dropCoin();
    else {
      play('wave', 2200);
      say('Bye for now 👋', 2200);
      setTimeout(function () { api('/buddy/do', { do: a }).catch(function () {}); }, 2200);
    }
  });

  // ---- coins ----
  var coinTimer = 0;
  function dropCoin() {
    coinEl.hidden = false;
    coinEl.style.left = Math.random() * (stripW - 30) + 'px';
    coinEl.style.bottom = '20px';
    clearTimeout(coinTimer);
    coinTimer = setTimeout(function () { coinEl.hidden = true; }, 9000);
  }
  coinEl.addEventListener('click', function () {
    coinEl.hidden = true;
    clearTimeout(coinTimer);
    touched = Date.now();
    api('/buddy/do', { do: 'coin' }).then(function (a) { say('🪙 ' + a.coins + ' coins'); }, function () {});
  });
  var every = (6 + Math.random() * 4) * 60000;
  setInterval(function () { if (!away() && !working() && Math.random() < 0.5) dropCoin(); }, every);

  window.addEventListener('resize', function () { floorY = window.innerHeight; layout(); });
  loadManifest();
  poll();
  setInterval(poll, 2000);
  requestAnimationFrame(tick);
})();
