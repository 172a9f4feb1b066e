// The page's logic: one state poll draws every view; actions go through api().
// Every text that comes from the node, the service, a notice or a member is put in the page
// as text (textContent), never as markup.
'use strict';

var state = null;      // the last state document
var me = null;         // the last account reply
var refs = null;       // the last referral page
var netData = null;    // the last network directory
var view = 'dash';
var refPage = 0;
var settingBusy = false;

var WEBAPP = 'https://app.quorlin.net';
var WEB = 'https://quorlin.net';
var reduceMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };

// ---- small helpers ----

function $(id) { return document.getElementById(id); }

// An element with attributes and children; strings become text nodes.
function h(tag, attrs) {
  var el = document.createElement(tag);
  if (attrs) {
    for (var k in attrs) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (var i = 2; i < arguments.length; i++) add(el, arguments[i]);
  return el;
}
function add(el, c) {
  if (c === undefined || c === null || c === false) return;
  if (Array.isArray(c)) { c.forEach(function (x) { add(el, x); }); return; }
  el.appendChild(typeof c === 'object' && c.nodeType ? c : document.createTextNode(String(c)));
}
function fill(el, children) {
  if (!el) return;
  el.textContent = '';
  add(el, children);
}
function setText(id, t) { var el = typeof id === 'string' ? $(id) : id; if (el && el.textContent !== String(t)) el.textContent = String(t); }
function show(id, on) { var el = typeof id === 'string' ? $(id) : id; if (el) el.hidden = !on; }

function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
function arr(v) { return Array.isArray(v) ? v : []; }
function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
function str(v) { return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v); }

function lsGet(k) { try { return window.localStorage.getItem(k); } catch (e) { return null; } }
function lsSet(k, v) { try { window.localStorage.setItem(k, v); } catch (e) {} }
function lsJSON(k) { try { var v = JSON.parse(lsGet(k) || 'null'); return v && typeof v === 'object' ? v : null; } catch (e) { return null; } }

function fmtInt(n) { return Math.round(num(n)).toLocaleString('en-US'); }
function fmtPts(n) { n = num(n); return Math.abs(n) >= 100 ? fmtInt(n) : (Math.round(n * 10) / 10).toLocaleString('en-US'); }
function fmtBytes(n) {
  n = num(n);
  var u = ['B', 'KB', 'MB', 'GB', 'TB'], i = 0;
  while (n >= 1000 && i < u.length - 1) { n /= 1000; i++; }
  return (i === 0 ? Math.round(n) : n < 10 ? n.toFixed(1) : Math.round(n)) + ' ' + u[i];
}
function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(num(sec)));
  var hh = Math.floor(sec / 3600), mm = Math.floor((sec % 3600) / 60);
  return hh + 'h ' + (mm < 10 ? '0' : '') + mm + 'm';
}
function fmtAgo(sec) {
  sec = Math.max(0, Math.round(num(sec)));
  if (sec < 60) return sec + 's ago';
  if (sec < 3600) return Math.floor(sec / 60) + 'm ago';
  return Math.floor(sec / 3600) + 'h ago';
}

var MODEL_NAMES = {
  'z-image-turbo': 'Z-Image Turbo', 'flux1-schnell': 'FLUX.1 schnell', 'qwen-image-2.1': 'Qwen-Image 2.1',
  'qwen-image-2512': 'Qwen-Image 2512', 'wan2.2-ti2v-5b': 'Wan 2.2 TI2V 5B', 'ltx-2.5-22b-distilled': 'LTX-2.5 22B',
  'qwen2.5-0.5b-instruct': 'Qwen2.5 0.5B', 'smollm2-1.7b-instruct': 'SmolLM2 1.7B', 'qwen3-0.6b': 'Qwen3 0.6B',
  'gemma-3-1b-it': 'Gemma 3 1B'
};
function modelName(id) { id = str(id); return Object.prototype.hasOwnProperty.call(MODEL_NAMES, id) ? MODEL_NAMES[id] : id; }

function flag(cc) {
  cc = str(cc).toUpperCase();
  if (!/^[A-Z]{2}$/.test(cc)) return '🌐';
  return String.fromCodePoint(0x1f1e6 + cc.charCodeAt(0) - 65, 0x1f1e6 + cc.charCodeAt(1) - 65);
}

// Small line icons drawn in the page, so no glyph depends on the system's fonts.
var ICONS = {
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0',
  trophy: 'M7 4h10v4a5 5 0 0 1-10 0zM7 6H4a3 3 0 0 0 3 4M17 6h3a3 3 0 0 1-3 4M12 13v4M8 20h8'
};
function svgIcon(name) {
  var ns = 'http://www.w3.org/2000/svg';
  var svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '18');
  svg.setAttribute('height', '18');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'icon icon-' + name);
  var p = document.createElementNS(ns, 'path');
  p.setAttribute('d', ICONS[name]);
  p.setAttribute('fill', 'none');
  p.setAttribute('stroke', 'currentColor');
  p.setAttribute('stroke-width', '1.8');
  p.setAttribute('stroke-linecap', 'round');
  p.setAttribute('stroke-linejoin', 'round');
  svg.appendChild(p);
  return svg;
}

// ---- the API ----

function api(path, body) {
  var opts = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Quorlin': '1', 'content-type': 'application/json' } };
  if (body !== undefined) opts.body = JSON.stringify(body);
  return fetch('/api' + path, opts).then(function (res) {
    return res.text().then(function (t) {
      var j;
      try { j = JSON.parse(t); } catch (e) { j = {}; }
      if (j === null || typeof j !== 'object') j = {};
      if (!res.ok) {
        var err = new Error(typeof j.error === 'string' && j.error ? j.error : 'Something went wrong');
        err.status = res.status;
        throw err;
      }
      return j;
    });
  }, function () {
    var err = new Error("Can't reach Quorlin on this computer.");
    err.offline = true;
    throw err;
  });
}

// Outside links go to the member's own browser through the node; when the node can't, the
// page opens the link itself.
function openLink(url) {
  return api('/open', { url: url }).catch(function () {
    // A link from a notice could name any scheme; only web and mail links are opened here.
    if (/^(https?:\/\/|mailto:)/i.test(str(url))) window.open(url, '_blank', 'noopener');
  });
}

// ---- state and polls ----

var stateTimer = 0;
var stateFailed = false;
var firstState = true;

function loadState() {
  clearTimeout(stateTimer);
  return api('/state').then(function (s) {
    stateFailed = false;
    show('offline', false);
    state = s;
    if (firstState) {
      firstState = false;
      if (s.signedIn) { loadMe(); loadRefs(); }
    }
    drawAll();
  }, function () {
    // The node restarting or gone: keep the last picture and say so.
    stateFailed = true;
    show('offline', true);
    if (!state) drawAll();
  }).then(function () {
    stateTimer = setTimeout(loadState, 2000);
  });
}

function loadMe() {
  if (!state || !state.signedIn) return Promise.resolve();
  return api('/me').then(function (m) { me = m; meFailed = ''; drawAll(); }, function (e) { meFailed = e.message; drawAll(); });
}
var meFailed = '';
// Why the points views are empty: the account has not come, or it holds nothing yet.
function pointsEmpty(what) {
  if (!me) return meFailed ? "Couldn't load your points: " + meFailed : 'Loading your points…';
  return what;
}
function emptyNote(text) { return h('p', { class: 'empty muted small', text: text }); }
function loadRefs() {
  if (!state || !state.signedIn) return Promise.resolve();
  return api('/referrals?page=' + refPage).then(function (r) {
    refs = r;
    var pages = Math.max(1, num(r.pages));
    if (refPage > pages - 1) refPage = pages - 1;
    cheerReferrals(r);
    drawAll();
  }, function () {});
}
var netFailed = '';
function loadNet() {
  return api('/network').then(function (d) {
    netData = d;
    netFailed = '';
    drawNetwork();
  }, function (e) {
    netFailed = e.offline ? "Quorlin isn't running. Open it again from your apps or the tray." : e.message;
    drawNetwork();
  });
}

function startPolls() {
  loadState();
  setInterval(function () { if (!document.hidden) loadMe(); }, 60000);
  setInterval(function () { if (!document.hidden) loadRefs(); }, 300000);
  setInterval(function () { if (/#network$/.test(location.hash)) loadNet(); }, 20000);
  document.addEventListener('visibilitychange', function () { if (!document.hidden) loadMe(); });
}

// ---- drawing ----

function drawAll() {
  var s = obj(state);
  drawInstall(s);
  if (!state) { showView('loading'); return; }
  drawNotices(s);
  drawAV(s);
  drawSetup(s);
  var v;
  if (!s.signedIn) v = 'signin';
  else if (!s.consent) v = 'consent';
  else v = view === 'compact' ? 'compact' : 'dash';
  showView(v);
  if (v === 'signin') drawSignin();
  else if (v === 'consent') drawConsent(s);
  else if (v === 'compact') drawCompact(s);
  else drawDash(s);
}

var shownView = '';
function showView(v) {
  ['loading', 'signin', 'consent', 'compact', 'dash'].forEach(function (n) { show('v-' + n, n === v); });
  if (v !== 'consent') consentFilled = false;
  if (shownView !== v) {
    // The first drawn view is marked for the page-load benchmark.
    if (v !== 'loading' && !shownView.replace('loading', '') && window.performance && performance.mark) performance.mark('quorlin-first-view');
    shownView = v;
    document.body.setAttribute('data-view', v);
  }
}

var STATUS = {
  'signed-out': ['off', 'Not connected', 'Sign in to start.'],
  'disabled': ['off', 'Not connected', 'Tap to start sharing and earning points.'],
  'connecting': ['ing', 'Connecting…', 'Joining the Quorlin network'],
  'connected': ['on', 'Connected', 'You are earning points.'],
  'blocked': ['bad', 'Blocked', "This computer can't join the network."],
  'elsewhere': ['ing', 'Connected elsewhere', 'This node is online in another app.']
};
function statusInfo(st) { return STATUS[str(st)] || STATUS.connecting; }

// Power buttons from the template; pressing one flips sharing.
function powerButton(slot) {
  var el = $(slot);
  if (!el.firstChild) {
    var b = $('t-power').content.firstElementChild.cloneNode(true);
    b.addEventListener('click', function () { setSetting('enabled', !(state && state.enabled)); });
    el.appendChild(b);
  }
  var btn = el.firstChild, s = obj(state);
  btn.setAttribute('aria-pressed', s.status === 'connected' ? 'true' : 'false');
  var label = s.enabled ? 'Disconnect' : 'Connect';
  btn.setAttribute('aria-label', label);
  setText(btn.querySelector('.power-label'), label);
}

// Counting numbers: a new total counts up over 0.6 s and flashes the gain.
var counters = {};
function countTo(id, gainId, value) {
  var el = $(id);
  if (!el) return;
  // Until the account arrives there is nothing to count from.
  if (value === undefined || value === null) { if (!counters[id]) setText(el, '0'); return; }
  value = num(value);
  var c = counters[id];
  if (!c) { counters[id] = { v: value }; setText(el, fmtPts(value)); return; }
  if (c.v === value) return;
  var from = c.v;
  c.v = value;
  if (gainId && value > from) {
    var g = $(gainId);
    setText(g, '+' + fmtPts(value - from));
    g.classList.add('show');
    setTimeout(function () { g.classList.remove('show'); }, 2500);
  }
  if (reduceMotion.matches) { setText(el, fmtPts(value)); return; }
  var t0 = performance.now();
  (function step(t) {
    var k = Math.min(1, (t - t0) / 600);
    if (c.v !== value) return;
    setText(el, fmtPts(from + (value - from) * k));
    if (k < 1) requestAnimationFrame(step);
  })(t0);
}

function pointsObj() { return obj(obj(me).points); }

// ---- install state and dialogs ----

function drawInstall(s) {
  var ins = obj(s.install);
  var d = $('d-uninstall');
  if (ins.uninstallAsk && !d.open && !uninstallShownForAsk) { uninstallShownForAsk = true; openUninstall(); }
  if (!ins.uninstallAsk) uninstallShownForAsk = false;
}
var uninstallShownForAsk = false;
var uninstalling = false;
function openUninstall() {
  var d = $('d-uninstall');
  setText('u-dir', '(' + str(obj(state).dataDir) + ')');
  setText('u-msg', '');
  $('u-go').disabled = false;
  if (!d.open) d.showModal();
}

// ---- notices and banners ----

var noticeKey = null;
var LEAD_RE = /^Your (GPU|computer) was picked to lead (a|an) (video group|AI chain)! /;
function drawNotices(s) {
  var list = arr(s.notices).filter(function (n) { return n && typeof n === 'object'; });
  var key = JSON.stringify(list.map(function (n) { return str(n.id); }));
  if (key === noticeKey) return;
  noticeKey = key;
  fill($('notices'), list.map(function (n) {
    var lead = n.level === 'lead';
    var row = h('div', { class: 'notice ' + (lead ? 'lead' : n.level === 'warn' ? 'warn' : ''), 'data-id': str(n.id) },
      svgIcon(lead ? 'trophy' : 'bell'),
      lead ? h('div', { class: 'text' }, h('b', { text: 'You lead an AI chain! ' }), str(n.text).replace(LEAD_RE, ''))
        : h('div', { class: 'text', text: str(n.text) }),
      !lead && n.link ? h('button', { class: 'btn small', type: 'button', text: 'Open', onclick: function () { openLink(str(n.link)); } }) : null,
      h('button', {
        class: 'x', type: 'button', 'aria-label': 'Dismiss', text: '×', onclick: function () {
          row.remove();
          // A dismissal the node could not keep brings the notice back, with the reason.
          api('/notices/dismiss', { id: str(n.id) }).catch(function (e) {
            showToast(e.message, 8000);
            noticeKey = '';
            loadState();
          });
        }
      }));
    return row;
  }));
}

var avKey = null;
function drawAV(s) {
  var av = s.av && typeof s.av === 'object' ? s.av : null;
  var issues = av ? arr(av.issues).filter(function (i) { return i && typeof i === 'object'; }) : [];
  var rep = av ? obj(av.repair) : {};
  var on = issues.length > 0 || !!rep.running;
  var key = JSON.stringify([issues, rep, av && av.folder]);
  if (key === avKey) return;
  avKey = key;
  show('av-banner', on);
  show('cv-av', on);
  if (!on) return;
  var policy = issues.length > 0 && issues.every(function (i) { return i.kind === 'blocked'; });
  var gpuOnly = issues.some(function (i) { return i.gpu; });
  var paused = gpuOnly ? 'GPU work is paused.' : 'All AI jobs are paused.';
  var title = policy ? "This computer's policy (Application Control) blocks the AI engine" : 'Your antivirus is blocking the AI engine';
  var folder = str(av.folder);
  var status = rep.running ? h('p', { class: 'small', text: str(rep.step) || 'Starting…' })
    : rep.result === 'still' ? h('p', { class: 'small' }, h('b', { text: 'Still blocked. ' }), 'The files were blocked again. Check your antivirus, then try again.') : null;
  var retry = h('button', {
    class: 'btn small', type: 'button', text: 'Try again', disabled: !!rep.running, onclick: function () {
      api('/engines/repair', {}).then(loadState, function (e) { showToast(e.message); });
    }
  });
  fill($('av-banner'), [
    h('b', { text: title }), h('p', { class: 'small', text: paused + (policy ? ' Ask whoever manages this PC to allow Quorlin.' : ' Allow this folder in your antivirus:') }),
    policy ? null : h('div', { class: 'folder' }, h('code', { class: 'mono', text: folder }),
      h('button', { class: 'btn small', type: 'button', text: 'Copy', onclick: function (ev) { copyText(folder, ev.target); } })),
    policy ? null : h('p', { class: 'small muted', text: 'In Windows Security open Virus & threat protection, restore the file from Protection history, then under Exclusions add a folder exclusion for the folder above.' }),
    status, retry]);
  fill($('cv-av'), [h('b', { text: policy ? 'Blocked by policy' : 'Antivirus is blocking the AI engine' }), h('div', { class: 'small', text: paused }), retry.cloneNode(true)]);
  $('cv-av').lastChild.addEventListener('click', function () { api('/engines/repair', {}).then(loadState, function () {}); });
}

function copyText(text, btn) {
  var done = function (ok) {
    var old = btn.textContent;
    btn.textContent = ok ? 'Copied!' : 'Press Ctrl+C';
    setTimeout(function () { btn.textContent = old; }, 1600);
    return ok;
  };
  if (navigator.clipboard && navigator.clipboard.writeText)
    return navigator.clipboard.writeText(text).then(function () { return done(true); }, function () { return done(false); });
  return Promise.resolve(done(false));
}

function drawSetup(s) {
  var st = obj(s.setup);
  var showIt = !!st.running || !!st.needed || (!!st.done && !!st.error);
  show('setup-card', showIt);
  if (!showIt) return;
  show('setup-spin', !!st.running);
  show('setup-go', !st.running);
  if (st.running) {
    setText('setup-title', 'Setting up this computer…');
    if (!setupErr) setText('setup-line', str(st.step) || 'Waiting for the password dialog');
  } else if (st.error) {
    setText('setup-title', "Setup didn't finish");
    if (!setupErr) setText('setup-line', str(st.error) + (st.step ? ' — last step: ' + str(st.step) : ''));
    setText('setup-go', 'Try again');
  } else {
    setText('setup-title', 'Finish setting up this computer');
    if (!setupErr) setText('setup-line', str(st.why) + ". Quorlin installs what's missing — you'll be asked for your password once.");
    setText('setup-go', 'Finish setup');
  }
}
var setupErr = false;

// ---- sign-in ----

var authMode = 'signin';
var deviceTimer = 0;
function drawSignin() {}

function setAuthMode(m) {
  authMode = m;
  $('mode-signin').classList.toggle('on', m === 'signin');
  $('mode-signup').classList.toggle('on', m === 'signup');
  show('auth-ref-row', m === 'signup');
  show('auth-forgot', m === 'signin');
  authLabel();
  setText('auth-error', '');
}
function authLabel() { setText('auth-submit', authMode === 'signup' ? 'Create account' : 'Sign in'); }

function submitAuth(ev) {
  ev.preventDefault();
  var email = $('auth-email').value.trim(), pw = $('auth-password').value;
  if (email.indexOf('@') < 0) { setText('auth-error', 'Enter your email address.'); return; }
  if (pw.length < 8) { setText('auth-error', 'Password must be at least 8 characters.'); return; }
  var btn = $('auth-submit');
  btn.disabled = true;
  setText(btn, authMode === 'signup' ? 'Creating account…' : 'Signing in…');
  setText('auth-error', '');
  api('/auth', { mode: authMode, email: email, password: pw, ref: authMode === 'signup' ? $('auth-ref').value.trim() : '' })
    .then(function () {
      $('auth-password').value = '';
      return afterSignIn();
    }, function (e) { setText('auth-error', e.message); })
    .then(function () { btn.disabled = false; authLabel(); });
}

function afterSignIn() {
  return loadState().then(function () { loadMe(); loadRefs(); if (window.Quality) window.Quality.load(false); });
}

function deviceStart() {
  setText('auth-error', '');
  api('/auth/device', {}).then(function (r) {
    show('auth-form-wrap', false);
    show('device-wait', true);
    setText('device-code', str(r.code));
    setText('device-host', WEBAPP.replace('https://', ''));
    setText('device-msg', 'Waiting for you to approve…');
    setText('device-reopen', 'Reopen page');
    deviceEnded = false;
    clearInterval(deviceTimer);
    deviceTimer = setInterval(devicePoll, 2000);
  }, function (e) { setText('auth-error', e.message); });
}
var deviceEnded = false;
function devicePoll() {
  api('/auth/device').then(function (d) {
    var st = str(d.state || d.status);
    if (st === 'done') {
      clearInterval(deviceTimer);
      setText('device-msg', 'Connected. Signing you in…');
      setTimeout(function () { deviceBack(); afterSignIn(); }, 700);
    } else if (st === 'expired' || st === 'error') {
      clearInterval(deviceTimer);
      deviceEnded = true;
      setText('device-msg', str(d.error) || "The sign-in didn't complete. Try again.");
      setText('device-reopen', 'Start again');
    }
  }, function () {});
}
function deviceBack() {
  clearInterval(deviceTimer);
  show('device-wait', false);
  show('auth-form-wrap', true);
}

// ---- consent ----

var consentFilled = false;
function drawConsent(s) {
  if (consentFilled) return;
  consentFilled = true;
  var shared = s.enabled && (s.cpu || s.gpu || s.storage);
  $('c-cpu').checked = shared ? !!s.cpu : true;
  $('c-gpu').checked = shared ? !!s.gpu : true;
  $('c-storage').checked = shared ? !!s.storage : true;
  $('c-tumo').checked = false;
  setText('consent-error', '');
}
function agree() {
  var btn = $('consent-go');
  btn.disabled = true;
  setText('consent-error', '');
  api('/buddy/do', { do: $('c-tumo').checked ? 'on' : 'off' }).catch(function () {})
    .then(function () { return api('/consent', { cpu: $('c-cpu').checked, gpu: $('c-gpu').checked, storage: $('c-storage').checked }); })
    .then(function () { return afterSignIn(); }, function (e) { setText('consent-error', e.message); })
    .then(function () { btn.disabled = false; });
}

function signOut() {
  settingsActed();
  api('/logout', {}).then(function () {
    me = null; refs = null; refPage = 0;
    return loadState();
  }, function (e) {
    // Still signed in: said where the member asked.
    if (!$('p-settings').hidden) setText('s-settings-err', e.message);
    else showToast(e.message, 8000);
  });
}

// ---- settings ----

function setSetting(key, value) {
  if (settingBusy) return Promise.resolve();
  settingBusy = true;
  var body = {};
  body[key] = value;
  return api('/settings', body).catch(function (e) {
    // Shown where the member made the change, until they make another.
    if (!$('p-settings').hidden) setText(key === 'autostart' ? 's-autostart-err' : 's-settings-err', e.message);
    else showToast(e.message, 8000);
  }).then(function () {
    settingBusy = false;
    return loadState();
  });
}

// A new change by the member replaces the errors of the last one.
function settingsActed() {
  setText('s-autostart-err', '');
  setText('s-settings-err', '');
}

function setView(v) {
  view = v === 'compact' ? 'compact' : 'dash';
  lsSet('view', view);
  try { if (view === 'compact') window.resizeTo(380, 640); else window.resizeTo(1220, 800); } catch (e) {}
  drawAll();
}

// ---- compact view ----

function resList(s) {
  var on = s.status === 'connected';
  return [
    ['Bandwidth', !!s.enabled], ['CPU', !!s.enabled && !!s.cpu], ['GPU', !!s.enabled && !!s.gpu], ['Storage', !!s.enabled && !!s.storage]
  ].map(function (r) { return { name: r[0], shared: r[1], lit: r[1] && on }; });
}

function drawCompact(s) {
  var si = statusInfo(s.status);
  powerButton('cv-power');
  $('cv-ring').classList.toggle('lit', s.status === 'connected');
  setText('cv-title', si[1]);
  setText('cv-line', si[2]);
  var p = pointsObj();
  countTo('cv-total', 'cv-gain', p.total);
  setText('cv-today', fmtPts(p.today));
  setText('cv-uptime', uptime(s));
  fill($('cv-chips'), resList(s).map(function (r) {
    return h('span', { class: 'rchip' + (r.lit ? ' lit' : r.shared ? ' shared' : ''), text: r.name });
  }));
}

function uptime(s) {
  var since = num(obj(s.stats).since);
  if (!since || s.status !== 'connected') return fmtDuration(0);
  if (since > 1e12) since /= 1000;
  return fmtDuration(Date.now() / 1000 - since);
}

// ---- dashboard ----

var PAGES = { home: 'Home', points: 'Points', network: 'Network', settings: 'Settings', invite: 'Invite friends', community: 'Community' };
function pageName() {
  var f = location.hash.replace(/^#/, '');
  return Object.prototype.hasOwnProperty.call(PAGES, f) ? f : 'home';
}

var lastPage = '';
function drawDash(s) {
  var page = pageName();
  var section = page === 'invite' ? 'home' : page;
  ['home', 'points', 'network', 'community', 'settings'].forEach(function (n) { show('p-' + n, n === section); });
  setText('page-title', PAGES[page]);
  document.querySelectorAll('#nav a').forEach(function (a) { a.classList.toggle('on', a.getAttribute('data-page') === page); });
  var si = statusInfo(s.status);
  var pill = $('status-pill');
  pill.className = 'pill ' + si[0];
  setText(pill, si[1]);
  var p = pointsObj();
  countTo('side-total', null, p.total);
  setText('side-today', '+' + fmtPts(p.today) + ' today');
  var tier = obj(obj(refs).tier);
  show('nav-share', !!refs && tier.share !== undefined);
  if (refs) setText('nav-share', sharePct(tier.share));
  var weight = obj(obj(refs).rules).desktopWeight;
  setText('rate-badge', (weight !== undefined ? num(weight) : 3) + '× the extension');
  drawUpdate(s);
  if (section === 'home') drawHome(s);
  else if (section === 'points') drawPoints();
  else if (section === 'network') drawNetwork();
  else if (section === 'settings') drawSettings(s);
  if (page !== lastPage) {
    var entering = lastPage;
    lastPage = page;
    if (page === 'network') loadNet();
    if (page === 'invite') {
      var card = $('invite-card');
      if (!card.hidden) card.scrollIntoView({ behavior: reduceMotion.matches ? 'auto' : 'smooth' });
      card.classList.remove('flash');
      void card.offsetWidth;
      card.classList.add('flash');
    } else if (entering && !reduceMotion.matches) {
      window.scrollTo(0, 0);
    }
  }
  if (window.NetGraph) window.NetGraph.update();
  if (window.Quality) window.Quality.draw();
}

function sharePct(v) {
  v = num(v);
  return Math.round(v <= 1 ? v * 100 : v) + '%';
}

// ---- update row and chip ----

function newer(a, b) {
  var x = str(a).split('.').map(Number), y = str(b).split('.').map(Number);
  for (var i = 0; i < Math.max(x.length, y.length); i++) {
    var p = x[i] || 0, q = y[i] || 0;
    if (p !== q) return p > q;
  }
  return false;
}
var updatePressedAt = 0;
// The update line, button and chip for an `update` object.
function updateView(u, now) {
  u = obj(u);
  var step = str(u.step), version = str(u.version);
  var m = /\d+\.\d+\.\d+/.exec(step);
  var target = m ? m[0] : (u.latest && newer(u.latest, version)) ? str(u.latest) : str(u.available);
  var working = /^(downloading|verifying|waiting|installing)/.test(step);
  var checking = step === 'checking' || (!!u.busy && !step) || (now - updatePressedAt < 4000);
  var ready = !working && !!target && newer(target, version);
  var line, err = false;
  if (checking && !working) line = 'Checking for a new version…';
  else if (/^downloading/.test(step)) line = 'Downloading ' + target + '…';
  else if (/^verifying/.test(step)) line = 'Checking ' + target + ' before installing…';
  else if (/^waiting/.test(step)) line = 'Finishing the jobs running now, then installing ' + target + '…';
  else if (/^installing/.test(step)) line = 'Installing ' + target + ' — Quorlin restarts by itself';
  else if (/^error: /.test(step)) { line = "Couldn't update: " + step.slice(7); err = true; }
  else if (ready) line = 'Version ' + target + ' is ready to install';
  else if (step === 'up to date') line = 'You have the latest version' + (num(u.checked) ? ' · checked ' + new Date(num(u.checked) * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '');
  else line = 'Checks for a new version every 15 minutes';
  var busy = working || checking;
  return {
    line: line, err: err, disabled: busy,
    button: busy ? 'Updating…' : ready ? 'Update to ' + target : 'Update now',
    chip: working && target ? 'Updating to ' + target : ready ? 'Update to ' + target : '',
    chipClickable: !working && ready
  };
}
function drawUpdate(s) {
  var uv = updateView(s.update, Date.now());
  var chip = $('update-chip');
  show(chip, !!uv.chip);
  setText(chip, uv.chip);
  chip.disabled = !uv.chipClickable;
  var line = $('s-update-line');
  var failed = updateErr && !uv.disabled;
  setText(line, failed ? updateErr : uv.line);
  line.className = uv.err || failed ? 'err small' : 'muted small';
  var b = $('s-update-btn');
  setText(b, uv.button);
  b.disabled = uv.disabled;
}
var updateErr = '';
function pressUpdate() {
  updatePressedAt = Date.now();
  updateErr = '';
  drawUpdate(obj(state));
  setTimeout(function () { drawUpdate(obj(state)); }, 4100);
  api('/update', {}).catch(function (e) {
    updateErr = e.message;
    updatePressedAt = 0;
    drawUpdate(obj(state));
  });
}

// ---- settings page ----

function drawSettings(s) {
  var u = obj(s.update);
  function sw(id, v, dis) { var el = $(id); el.checked = !!v; el.disabled = !!dis; }
  sw('s-autostart', s.autostart);
  setText('s-version', str(s.version) + (u.channel === 'beta' || u.early || u.ring ? ' · test group' : ''));
  sw('s-autoupdate', u.auto);
  sw('s-early', u.ring || u.early, !!u.ring);
  setText('s-early-note', u.ring ? 'The Quorlin team put this computer in the test group' : 'Try new versions before everyone else.');
  sw('s-awake', s.keepAwake);
  var aw = obj(s.awake);
  setText('s-awake-note', aw.error ? "Couldn't keep awake: " + str(aw.error) : aw.on ? 'On: this computer stays awake while it shares.' : 'The computer may sleep as usual.');
  var tumo = obj(s.tumo);
  if (tumoPending === null || tumoPending === !!tumo.on) { tumoPending = null; sw('s-tumo', tumo.on); }
  var note = $('s-tumo-note');
  note.className = tumoErr ? 'err small' : 'muted small';
  setText(note, tumoErr || tumoNote(tumo, Date.now()));
  sw('s-idle', s.idleOnly);
  sw('s-games', s.pauseForGames);
  setText('s-games-note', s.gamePaused ? 'Paused now: ' + str(s.gamePaused) + '. Sharing starts again 2 minutes after you finish' : 'Sharing pauses while a full-screen game runs.');
  var sel = $('s-storage-gb'), gb = String(num(s.storageGB));
  if (!sel.querySelector('option[value="' + gb + '"]') && gb !== '0') sel.appendChild(h('option', { value: gb, text: gb + ' GB' }));
  if (document.activeElement !== sel) sel.value = gb;
  var sp = obj(s.split);
  setText('s-share-note', str(sp.share) || 'With a graphics card, this computer holds a share of a video model and computes its part of each job with its team.');
  setText('s-email', str(s.email));
  setText('s-node', str(s.nodeId) + ' · ' + str(s.version));
}
var tumoPending = null;
var tumoErr = '';
// The companion switch's note: when it is hidden for a while, or what keeps it from the desktop.
function tumoNote(tumo, now) {
  var hid = num(tumo.hiddenUntil);
  if (hid * 1000 > now) return 'Hidden until ' + new Date(hid * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  var st = str(tumo.status);
  if (!tumo.on || st === 'on the desktop' || st === 'hidden') return '';
  return st.charAt(0).toUpperCase() + st.slice(1);
}

// ---- Home page ----

function drawHome(s) {
  var si = statusInfo(s.status);
  powerButton('home-power');
  setText('node-title', si[1]);
  setText('node-line', si[2]);
  var count = resList(s).filter(function (r) { return r.shared; }).length;
  setText('node-sharing', 'Sharing ' + count + ' of 4 resources');
  setText('node-uptime', 'Uptime ' + uptime(s));
  drawPointsCard();
  drawInvite();
  drawResources(s);
  drawFriends();
  drawLeaders();
  drawConnections(s);
}

var WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
function dayList() { return arr(obj(me).days).filter(function (d) { return d && typeof d === 'object'; }); }
function drawPointsCard() {
  var p = pointsObj();
  countTo('pts-total', 'pts-gain', p.total);
  setText('pts-today', fmtPts(p.today));
  setText('pts-pending', num(p.pending) >= 0.5 ? fmtPts(p.pending) + ' pending checks' : '');
  var days = dayList().slice(-7);
  var max = Math.max.apply(null, [1].concat(days.map(function (d) { return num(d.points); })));
  if (!days.some(function (d) { return num(d.points) > 0; }))
    return fill($('pts-bars'), emptyNote(pointsEmpty('No points in the last 7 days yet: they come in as this computer shares.')));
  fill($('pts-bars'), days.map(function (d, i) {
    var dt = new Date(str(d.date) + 'T12:00:00');
    return h('div', { class: 'col' + (i === days.length - 1 ? ' today' : ''), title: fmtPts(d.points) + ' points' },
      h('div', { class: 'bar', style: 'height:' + Math.max(3, num(d.points) / max * 100) + '%' }),
      h('span', { class: 'small muted', text: isNaN(dt) ? '' : WEEKDAYS[dt.getDay()] }));
  }));
}

function drawResources(s) {
  var on = s.status === 'connected';
  var res = obj(s.resources), gpus = arr(res.gpus), g0 = obj(gpus[0]);
  var hist = obj(s.history), jobs = obj(s.jobs), st = obj(s.stats), store = obj(s.store);
  var days = dayList(), today = obj(days[days.length - 1]);
  var eng = obj(s.engines);
  var bw = arr(hist.bw);
  var cards = [
    {
      key: 'enabled', name: 'Bandwidth', shared: !!s.enabled, series: bw, floor: 1,
      value: on && bw.length ? fmtBytes(bw[bw.length - 1]) + '/s' : '0 B/s', unit: 'now',
      detail: fmtBytes(st.bytes) + ' served this session · ' + fmtInt(st.openNow) + ' tunnels open',
      pts: today.bwPts, job: fmtInt(st.requests) + ' requests', disabled: false
    },
    {
      key: 'cpu', name: 'CPU', shared: !!s.enabled && !!s.cpu, series: arr(hist.cpu), floor: 1,
      value: fmtInt(res.cores), unit: 'cores',
      detail: jobs.cpuBusy ? 'Running a job…' : enginePlace(eng, 'cpu') || str(res.cpuModel),
      pts: today.cpuPts, job: fmtInt(today.cpuJobs !== undefined ? today.cpuJobs : jobs.cpu) + ' jobs', disabled: !s.enabled
    },
    {
      key: 'gpu', name: 'GPU', shared: !!s.enabled && !!s.gpu, series: arr(hist.gpu), floor: 1,
      value: gpus.length ? (Math.round(num(g0.memMB) / 1024 * 10) / 10) + ' GB' : 'None', unit: 'VRAM',
      detail: !gpus.length ? 'No graphics card found' : jobs.gpuBusy ? 'Running a job…' : enginePlace(eng, 'gpu') || str(g0.name),
      pts: today.gpuPts, job: fmtInt(today.gpuJobs !== undefined ? today.gpuJobs : jobs.gpu) + ' jobs', disabled: !s.enabled || !gpus.length
    },
    {
      key: 'storage', name: 'Storage', shared: !!s.enabled && !!s.storage, series: arr(hist.sto), floor: Math.max(1, num(s.storageGB)),
      value: num(store.usedGB).toFixed(1), unit: 'of ' + fmtInt(s.storageGB) + ' GB',
      detail: storeLine(store, res, s.storageGB), pts: today.stoPts, job: str(store.status) === 'running' ? 'IPFS online' : '', disabled: !s.enabled
    }
  ];
  var box = $('res-cards');
  if (box.children.length !== 4) {
    fill(box, cards.map(function (c) {
      var inp = h('input', { type: 'checkbox', 'aria-label': 'Share ' + c.name });
      inp.addEventListener('change', function () {
        var cur = c.key === 'enabled' ? !!obj(state).enabled : !!obj(state)[c.key];
        setSetting(c.key, !cur);
      });
      return h('div', { class: 'card res', 'data-res': c.key },
        h('div', { class: 'top' }, h('b', { text: c.name }), h('label', { class: 'switch' }, inp, h('span'))),
        h('div', { class: 'val' }, h('span', { class: 'v' }), h('span', { class: 'unit' })),
        h('div', { class: 'detail' }), h('div', { class: 'spark' }),
        h('div', { class: 'foot' }, h('span', { class: 'pts' }), h('span', { class: 'job' })));
    }));
  }
  cards.forEach(function (c, i) {
    var el = box.children[i], lit = c.shared && on;
    el.classList.toggle('lit', lit);
    var inp = el.querySelector('input');
    inp.checked = !!s[c.key];
    inp.disabled = c.disabled;
    setText(el.querySelector('.v'), c.value);
    setText(el.querySelector('.unit'), c.unit);
    setText(el.querySelector('.detail'), c.detail);
    setText(el.querySelector('.pts'), fmtPts(c.pts) + ' today');
    setText(el.querySelector('.job'), c.job);
    var series = c.series.slice(-24).map(num);
    while (series.length < 24) series.unshift(0);
    var max = Math.max.apply(null, series.concat([c.floor, 0.0001]));
    var spark = el.querySelector('.spark');
    if (spark.children.length !== 24) fill(spark, series.map(function () { return h('i'); }));
    series.forEach(function (v, k) {
      var pct = lit ? Math.min(100, Math.max(4, v / max * 100)) : 4;
      spark.children[k].style.height = pct + '%';
    });
  });
}

function storeLine(store, res, offerGB) {
  var st = str(store.status);
  if (st === 'running') return fmtInt(store.pins) + ' pieces held';
  if (st === 'starting') return 'Starting IPFS…';
  if (/^error/.test(st)) return "Couldn't start storage, retrying";
  var free = num(res.diskFreeGB);
  if (num(offerGB) > free) return 'Only ' + fmtInt(free) + ' GB free on this drive, less than the ' + fmtInt(offerGB) + ' GB offered';
  return fmtInt(free) + ' GB free on this drive';
}

function engineProblem(v) {
  v = str(v);
  if (/^removed by security software/.test(v)) {
    var c = v.indexOf(':');
    return 'Your antivirus removed the AI engine, so these jobs are paused. Allow this folder in your antivirus, then restart Quorlin: ' + (c >= 0 ? v.slice(c + 1).trim() : '');
  }
  if (/^blocked by this computer's policy/.test(v))
    return "This computer's policy (Application Control) blocks the AI engine, so these jobs are paused. Ask whoever manages this PC to allow Quorlin.";
  return '';
}
function enginePlace(eng, kind) {
  var names = kind === 'cpu' ? ['llama'] : ['sd', 'sd-cuda', 'llama-cuda'];
  for (var i = 0; i < names.length; i++) { var p = engineProblem(eng[names[i]]); if (p) return p; }
  if (kind === 'cpu' && eng['health:chat-memory']) return 'Chat jobs paused: ' + str(eng['health:chat-memory']);
  return '';
}

// ---- invite card, friends, leaders ----

function shareText(link) { return 'Join me on Quorlin: lend your spare computer and earn points. Sign up with my invite link for a bonus: ' + link; }
function shareLinks(link) {
  var text = shareText(link).replace(': ' + link, '');
  return [
    ['X', 'https://x.com/intent/post?text=' + encodeURIComponent(text) + '&url=' + encodeURIComponent(link)],
    ['WhatsApp', 'https://wa.me/?text=' + encodeURIComponent(text + ' ' + link)],
    ['Telegram', 'https://t.me/share/url?url=' + encodeURIComponent(link) + '&text=' + encodeURIComponent(text)],
    ['Email', 'mailto:?subject=' + encodeURIComponent('Join me on Quorlin') + '&body=' + encodeURIComponent(text + '\n\n' + link)]
  ];
}

var inviteKey = null;
var claimNote = null;
function drawInvite() {
  var card = $('invite-card');
  show(card, !!refs);
  if (!refs) return;
  var r = obj(refs), key = JSON.stringify(r);
  if (key === inviteKey) return;
  inviteKey = key;
  var rules = obj(r.rules), tier = obj(r.tier), next = r.next && typeof r.next === 'object' ? r.next : null;
  var dRef = rules.desktopBonusReferrer !== undefined ? rules.desktopBonusReferrer : 2000;
  var dFriend = rules.desktopBonusFriend !== undefined ? rules.desktopBonusFriend : 750;
  var weight = rules.desktopWeight !== undefined ? rules.desktopWeight : 3;
  var qualify = rules.qualify !== undefined ? rules.qualify : 200;
  var bonus = rules.bonusReferrer !== undefined ? rules.bonusReferrer : 500;
  var link = str(r.link);
  var copyBtn = h('button', { class: 'btn small', type: 'button', text: 'Copy' });
  var linkBox = h('div', { class: 'link-box', text: link.replace(/^[a-z]+:\/\//i, '') });
  copyBtn.addEventListener('click', function () {
    copyText(link, copyBtn).then(function (ok) {
      if (ok) confetti(copyBtn);
      else { var sel = window.getSelection(), rg = document.createRange(); rg.selectNodeContents(linkBox); sel.removeAllRanges(); sel.addRange(rg); }
    });
  });
  var tiers = arr(r.tiers).filter(function (t) { return t && typeof t === 'object'; });
  var tp = num(r.tierPoints);
  var claimMsg = h('p', { class: claimNote ? claimNote.cls : 'small', text: claimNote ? claimNote.text : '' });
  // Kept across redraws of the card, until the member tries again.
  var sayClaim = function (cls, text) { claimNote = { cls: cls, text: text }; claimMsg.className = cls; setText(claimMsg, text); };
  var claimInput = h('input', { type: 'text', placeholder: 'Invite code', maxlength: '32', 'aria-label': 'Invite code' });
  var claim = r.canClaim ? h('form', {
    class: 'row gap', onsubmit: function (ev) {
      ev.preventDefault();
      var code = claimInput.value.trim();
      if (!code) { sayClaim('small err', 'Enter the code your friend shared.'); return; }
      sayClaim('small', '');
      api('/referrer', { code: code }).then(function () {
        sayClaim('small', 'Invite code added. Thanks for joining!');
        setTimeout(loadRefs, 900);
      }, function (e) { sayClaim('small err', e.message); });
    }
  }, claimInput, h('button', { class: 'btn', type: 'submit', text: 'Add' })) : null;
  fill(card, [
    h('div', { class: 'row' }, h('h3', { text: 'Invite friends' }), h('span', { class: 'grow' }), h('span', { class: 'tag', text: str(tier.name) || 'Tier' })),
    h('p', { class: 'muted' }, 'You earn ' + sharePct(tier.share) + ' of what your friends earn. A friend on the desktop app gives you +' + fmtInt(dRef) +
      ' and them +' + fmtInt(dFriend) + ', and counts ' + weight + '× toward your tier; a friend on the extension gives you +' + fmtInt(bonus) +
      ' once they reach ' + fmtInt(qualify) + ' points.'),
    h('div', { class: 'link-row' }, linkBox, copyBtn),
    h('div', { class: 'row gap' }, shareLinks(link).map(function (s) {
      return h('button', { class: 'btn small', type: 'button', text: s[0], onclick: function () { openLink(s[1]); } });
    })),
    h('div', { class: 'medals' }, tiers.map(function (t) {
      var got = tp >= num(t.min);
      return h('div', { class: 'medal' + (got ? ' got' : ''), title: fmtInt(t.min) + ' points' },
        h('div', { text: got ? '🏅' : '○' }), h('div', { text: str(t.name) }), h('div', { class: 'muted', text: sharePct(t.share) }));
    })),
    next ? h('div', null, h('div', { class: 'track' }, h('div', { class: 'fill', style: 'width:' + Math.min(100, Math.max(0, tp / Math.max(1, num(next.min)) * 100)) + '%' })),
      h('p', { class: 'small muted', text: fmtInt(next.need) + ' more points to ' + str(next.name) + ' (' + sharePct(next.share) + ')' })) : h('p', { class: 'small muted', text: 'You are at the top tier.' }),
    h('div', { class: 'counts' },
      h('div', null, h('b', { text: fmtInt(r.invited) }), h('span', { class: 'small muted', text: 'invited' })),
      h('div', null, h('b', { text: fmtInt(r.active) }), h('span', { class: 'small muted', text: 'active' })),
      h('div', null, h('b', { text: fmtPts(r.earned) }), h('span', { class: 'small muted', text: 'points earned' })),
      h('div', null, h('b', { text: r.rank ? '#' + fmtInt(r.rank) : '–' }), h('span', { class: 'small muted', text: 'rank' }))),
    claim, claim ? claimMsg : null,
    r.referredBy ? h('p', { class: 'small muted', text: 'You were invited by ' + str(r.referredBy) }) : null
  ]);
}

function confetti(from) {
  if (reduceMotion.matches) return;
  var b = from.getBoundingClientRect();
  var colours = ['#4f46e5', '#14b8a6', '#f59e0b', '#ec4899', '#10b981'];
  for (var i = 0; i < 24; i++) {
    var p = h('i', { class: 'confetti' });
    p.style.left = (b.left + b.width / 2) + 'px';
    p.style.top = (b.top + b.height / 2) + 'px';
    p.style.background = colours[i % colours.length];
    p.style.setProperty('--dx', (Math.random() * 160 - 80) + 'px');
    p.style.setProperty('--dy', (Math.random() * 120 - 100) + 'px');
    document.body.appendChild(p);
    setTimeout(p.remove.bind(p), 1100);
  }
}

function cheerReferrals(r) {
  var seen = lsJSON('quorlin.refSeen');
  var now = { desktop: num(r.desktop), tier: str(obj(r.tier).name) };
  if (seen) {
    if (now.desktop > num(seen.desktop)) {
      var bonus = obj(r.rules).desktopBonusReferrer !== undefined ? obj(r.rules).desktopBonusReferrer : 2000;
      api('/buddy/do', { do: 'community', text: "a friend's desktop just went live! +" + fmtInt(bonus) + ' points for you 🎉' }).catch(function () {});
    } else if (now.tier && seen.tier && now.tier !== seen.tier) {
      api('/buddy/do', { do: 'community', text: 'you reached the ' + now.tier + ' tier! 🏅' }).catch(function () {});
    }
  }
  lsSet('quorlin.refSeen', JSON.stringify(now));
}

var friendsKey = null;
function drawFriends() {
  var card = $('friends-card');
  show(card, !!refs);
  if (!refs) return;
  var r = obj(refs), key = JSON.stringify([r.friends, r.pages, r.v1, refPage]);
  if (key === friendsKey) return;
  friendsKey = key;
  var pages = Math.max(1, num(r.pages));
  var v1 = r.v1 && typeof r.v1 === 'object' ? r.v1 : null;
  var friends = arr(r.friends).filter(function (f) { return f && typeof f === 'object'; });
  var qualify = obj(r.rules).qualify !== undefined ? num(obj(r.rules).qualify) : 200;
  fill(card, [
    h('h3', { text: 'Your friends' }),
    v1 && num(v1.total) > 0 ? h('div', { class: 'row gap small' },
      h('span', { text: fmtInt(v1.total) + ' friends from Quorlin v1' + (num(v1.waiting) ? ', ' + fmtInt(v1.waiting) + ' not on the new app yet' : '') }),
      num(v1.waiting) > 0 ? h('button', { class: 'btn small', type: 'button', text: 'Copy invitation', onclick: function (ev) { copyText(shareText(str(r.link)), ev.target); } }) : null,
      num(v1.held) > 0 ? h('span', { class: 'muted', text: fmtInt(v1.held) + ' being reviewed' }) : null) : null,
    friends.length ? friends.map(function (f) {
      var name = str(f.name) || 'Friend';
      return h('div', { class: 'friend' },
        h('span', { class: 'avatar', text: name.charAt(0).toUpperCase() }),
        h('div', { class: 'mid' },
          h('div', { class: 'name' }, name, f.fromV1 ? h('span', { class: 'tag', text: 'from v1' }) : null, f.active ? h('span', { class: 'tag', text: 'Active' }) : null),
          f.status === 'waiting' ? h('div', { class: 'small muted', text: 'Waiting to join · linked to you when they sign up' })
            : h('div', null, h('div', { class: 'track' }, h('div', { class: 'fill', style: 'width:' + Math.min(100, Math.max(0, num(f.progress) * 100)) + '%' })),
              h('div', { class: 'small muted', text: 'Joined ' + str(f.joined) + ' · ' + fmtInt(num(f.progress) * qualify) + ' of ' + fmtInt(qualify) + ' points to qualify' }))),
        h('b', { text: '+' + fmtPts(f.earnedYou) }));
    }) : h('p', { class: 'muted', text: 'No friends yet. Share your link to invite someone.' }),
    pages > 1 ? h('div', { class: 'row gap center' },
      h('button', { class: 'btn small', type: 'button', text: 'Previous', disabled: refPage <= 0, onclick: function () { refPage = Math.max(0, refPage - 1); loadRefs(); } }),
      h('span', { class: 'small', text: (refPage + 1) + ' of ' + pages }),
      h('button', { class: 'btn small', type: 'button', text: 'Next', disabled: refPage >= pages - 1, onclick: function () { refPage = Math.min(pages - 1, refPage + 1); loadRefs(); } })) : null
  ]);
}

var leadersKey = null;
function drawLeaders() {
  var card = $('leaders-card');
  var leaders = arr(obj(refs).leaders).filter(function (l) { return l && typeof l === 'object'; });
  show(card, !!refs);
  if (!refs) return;
  var key = JSON.stringify(leaders);
  if (key === leadersKey) return;
  leadersKey = key;
  var top = leaders.slice(0, 4), mine = null;
  leaders.forEach(function (l, i) { if (l.you && i >= 4) mine = [l, i]; });
  function row(l, i) {
    return h('div', { class: 'leader' + (l.you ? ' you' : '') }, h('span', { text: '#' + (i + 1) }), h('span', { class: 'grow', text: str(l.name) }),
      h('span', { class: 'tag', text: str(l.tier) }), h('span', { text: fmtInt(l.points) }));
  }
  fill(card, [
    h('div', { class: 'row' }, h('h3', { text: 'Top inviters' }), h('span', { class: 'grow' }),
      h('button', { class: 'link', type: 'button', text: 'See all', onclick: function () { openLink(WEBAPP + '/invite'); } })),
    leaders.length ? top.map(row) : emptyNote('No one is ranked yet: inviters show here once their friends have earned points.'),
    mine ? [h('div', { class: 'gapline', text: '⋯' }), row(mine[0], mine[1])] : null
  ]);
}

// ---- connections ----

var LINK_RANK = { direct: 0, turn: 1, checking: 2, connecting: 3, hub: 4 };
function connections(s) {
  var byId = {}, order = [];
  function put(x, kind) {
    x = obj(x);
    var id = str(x.id);
    if (!id) return;
    var link = obj(x.link);
    var cur = byId[id];
    if (!cur) { cur = byId[id] = { id: id, rec: x, link: { path: str(link.path) || 'hub', rttMs: num(link.rttMs) }, kinds: {} }; order.push(cur); }
    else {
      var p = str(link.path) || 'hub';
      if ((LINK_RANK[p] !== undefined ? LINK_RANK[p] : 5) < (LINK_RANK[cur.link.path] !== undefined ? LINK_RANK[cur.link.path] : 5))
        cur.link = { path: p, rttMs: num(link.rttMs) };
      for (var k in x) if (cur.rec[k] === undefined) cur.rec[k] = x[k];
    }
    cur.kinds[kind] = true;
  }
  var g = obj(s.gossip);
  arr(g.neighbors).forEach(function (n) { put(n, 'neighbor'); });
  arr(s.peers).forEach(function (p) { put(p, 'partner'); });
  var chain = arr(obj(s.textPart).chain).map(str);
  order.sort(function (a, b) {
    var x = chain.indexOf(a.id), y = chain.indexOf(b.id);
    x = x < 0 ? 1e9 : x; y = y < 0 ? 1e9 : y;
    return x - y || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  });
  return order;
}

var connKey = null;
var CONN_SHOWN = 60;  // a long list would bury the map; the rest are counted below it
function drawConnections(s) {
  var card = $('conn-card');
  var all = connections(s), list = all.slice(0, CONN_SHOWN), g = obj(s.gossip), tp = s.textPart && typeof s.textPart === 'object' ? s.textPart : null;
  var heard = obj(g.heard), edges = arr(g.edges);
  var live = function (c) { return (c.link.path === 'direct' || c.link.path === 'turn') && c.link.rttMs > 0; };
  var ids = {};
  list.forEach(function (c) { ids[c.id] = true; });
  var outer = [];
  edges.forEach(function (e) {
    if (!Array.isArray(e) || e.length < 2) return;
    var a = str(e[0]), b = str(e[1]);
    [[a, b], [b, a]].forEach(function (p) {
      if (ids[p[0]] && !ids[p[1]] && p[1] !== str(s.nodeId) && outer.length < 28 && !outer.some(function (o) { return o.id === p[1]; }))
        outer.push({ id: p[1], via: p[0] });
    });
  });
  var chain = tp ? arr(tp.chain).map(str) : [];
  var key = JSON.stringify([list.map(function (c) { return [c.id, c.link.path, live(c), c.rec.country, !!c.kinds.partner, chain.indexOf(c.id)]; }), outer, tp && [tp.model, tp.part, tp.parts, tp.start, tp.end]]);
  if (key !== connKey) {
    connKey = key;
    var svgNS = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(svgNS, 'svg');
    svg.setAttribute('class', 'conn-map');
    svg.setAttribute('viewBox', '-160 -130 320 260');
    function el(tag, a, text) {
      var e = document.createElementNS(svgNS, tag);
      for (var k in a) e.setAttribute(k, a[k]);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    }
    var pos = {};
    list.forEach(function (c, i) {
      var ang = (i / Math.max(1, list.length)) * Math.PI * 2 - Math.PI / 2;
      pos[c.id] = [Math.cos(ang) * 75, Math.sin(ang) * 62];
    });
    outer.forEach(function (o, i) {
      var base = pos[o.via], ang = Math.atan2(base[1], base[0]) + (i % 3 - 1) * 0.22;
      pos[o.id] = [Math.cos(ang) * 140, Math.sin(ang) * 112];
      el('line', { x1: base[0], y1: base[1], x2: pos[o.id][0], y2: pos[o.id][1], stroke: 'var(--line)', 'stroke-width': 1 });
      el('circle', { cx: pos[o.id][0], cy: pos[o.id][1], r: 3.5, fill: 'var(--off)' });
    });
    list.forEach(function (c) {
      var p = pos[c.id], path = c.link.path;
      var colour = path === 'direct' ? 'var(--direct)' : path === 'turn' ? 'var(--turn)' : 'var(--hub)';
      el('line', { x1: 0, y1: 0, x2: p[0], y2: p[1], stroke: colour, 'stroke-width': live(c) ? 2.2 : 1.2, 'stroke-dasharray': path === 'hub' ? '4 4' : 'none', class: live(c) ? 'live' : '' });
      el('circle', { cx: p[0], cy: p[1], r: c.kinds.partner ? 9 : 7, fill: c.kinds.partner ? 'var(--accent)' : 'var(--accent2)' });
      el('text', { x: p[0], y: p[1] + 20, 'text-anchor': 'middle', 'font-size': 9, fill: 'var(--muted)' }, flag(c.rec.country) + ' ' + c.id.replace(/^n-/, '').slice(0, 8));
      if (live(c)) el('text', { x: p[0] / 2, y: p[1] / 2 - 3, 'text-anchor': 'middle', 'font-size': 8, fill: colour, 'data-rtt': c.id }, Math.round(c.link.rttMs) + ' ms');
    });
    el('circle', { cx: 0, cy: 0, r: 13, fill: 'var(--accent)', stroke: 'var(--card)', 'stroke-width': 3 });
    el('text', { x: 0, y: 4, 'text-anchor': 'middle', 'font-size': 9, fill: '#fff', 'font-weight': 700 }, 'You');
    var rows = list.map(function (c) {
      var rec = c.rec, ready = arr(rec.ready).map(str).map(function (m) { return modelName(m.replace(/^task:/, '')); }).slice(0, 2);
      var at = chain.indexOf(c.id);
      var hw = rec.gpu ? str(rec.gpu) + (rec.vramMB ? ' ' + Math.round(num(rec.vramMB) / 1024) + ' GB' : '') : fmtInt(rec.cores) + ' cores';
      return h('div', { class: 'peer-row' },
        h('span', { text: flag(rec.country) }), h('span', { class: 'id', text: c.id }),
        at >= 0 ? h('span', { class: 'tag', text: 'Chain ' + (at + 1) }) : null,
        c.kinds.partner ? h('span', { class: 'tag', text: rec.role ? 'Group · ' + str(rec.role) : 'Partner' }) : null,
        h('span', { class: 'muted', text: [str(rec.os), hw].filter(Boolean).join(' · ') }),
        ready.length ? h('span', { class: 'small', text: ready.join(', ') }) : null,
        h('span', { class: 'grow' }),
        h('span', { class: 'small muted', text: c.link.path + (heard[c.id] !== undefined ? ' · ' + fmtAgo(heard[c.id]) : '') }));
    });
    var partners = all.filter(function (c) { return c.kinds.partner; }).length;
    fill(card, [
      h('h3', { text: 'Your connections' }),
      tp ? h('div', { class: 'small' },
        h('div', { text: 'Part ' + fmtInt(num(tp.part) + (num(tp.part) < 1 ? 1 : 0)) + ' of ' + fmtInt(tp.parts) + ' of ' + modelName(tp.model) + ' · blocks ' + fmtInt(tp.start) + '–' + fmtInt(num(tp.end) - 1) + (tp.sizeMB ? ' · ' + fmtBytes(num(tp.sizeMB) * 1e6) + ' on this computer' : '') }),
        h('div', { class: 'chain' }, chain.map(function (id) { return h('span', { class: id === str(state && state.nodeId) ? 'me' : '', text: id.replace(/^n-/, '').slice(0, 8) }); }))) : null,
      list.length ? svg : h('p', { class: 'muted', text: 'No connections yet. Members appear here once this node joins the network.' }),
      rows,
      all.length > list.length ? h('p', { class: 'small muted', text: 'and ' + fmtInt(all.length - list.length) + ' more' }) : null,
      h('p', { class: 'small muted', text: fmtInt(g.known) + ' members heard about · ' + fmtInt(g.rejected) + ' messages refused · ' + partners + ' group partners' })
    ]);
  } else {
    list.forEach(function (c) {
      var t = card.querySelector('[data-rtt="' + (window.CSS && CSS.escape ? CSS.escape(c.id) : c.id) + '"]');
      if (t) t.textContent = Math.round(c.link.rttMs) + ' ms';
    });
  }
}

// ---- Points page ----

function drawPoints() {
  var m = obj(me), p = obj(m.points), days = dayList();
  setText('pp-total', fmtPts(p.total));
  var joined = Date.parse(str(m.joined));
  setText('pp-joined', isNaN(joined) ? '' : fmtInt((Date.now() - joined) / 86400000) + ' days since you joined');
  setText('pp-week', fmtPts(p.week));
  var lw = num(p.lastWeek), ch = lw > 0 ? (num(p.week) - lw) / lw * 100 : 0;
  var chEl = $('pp-change');
  setText(chEl, lw > 0 ? (ch >= 0 ? '↑ ' : '↓ ') + Math.abs(Math.round(ch)) + '% on last week' : '');
  chEl.style.color = ch >= 0 ? 'var(--on)' : 'var(--bad)';
  setText('pp-today', fmtPts(p.today));
  setText('pp-online', fmtDuration(obj(m.today).seconds) + ' online today');
  var weeks = arr(m.weeks).filter(function (w) { return w && typeof w === 'object'; }).slice(-12);
  var wmax = Math.max.apply(null, [1].concat(weeks.map(function (w) { return num(w.points); })));
  fill($('pp-weeks'), weeks.some(function (w) { return num(w.points) > 0; }) ? weeks.map(function (w) {
    return h('div', { class: 'col', title: fmtPts(w.points) + ' points' }, h('div', { class: 'bar', style: 'height:' + Math.max(2, num(w.points) / wmax * 100) + '%' }), h('span', { text: str(w.start).slice(5) }));
  }) : emptyNote(pointsEmpty('No points in the last 12 weeks yet: each week shows here once this computer has shared in it.')));
  var weekStart = weeks.length ? str(weeks[weeks.length - 1].start) : '';
  var thisWeek = days.filter(function (d) { return weekStart ? str(d.date) >= weekStart : true; }).slice(-7);
  var sums = [['Bandwidth', 'bwPts'], ['CPU', 'cpuPts'], ['GPU', 'gpuPts'], ['Storage', 'stoPts']].map(function (r) {
    return [r[0], thisWeek.reduce(function (a, d) { return a + num(d[r[1]]); }, 0)];
  });
  var smax = Math.max.apply(null, [1].concat(sums.map(function (x) { return x[1]; })));
  if (!sums.some(function (x) { return x[1] > 0; }))
    fill($('pp-res'), emptyNote(pointsEmpty('Nothing earned this week yet: bandwidth, CPU, GPU and storage show here as they earn.')));
  else fill($('pp-res'), sums.map(function (x) {
    return h('div', { class: 'hb' }, h('span', { text: x[0] }), h('div', { class: 'track' }, h('div', { class: 'fill', style: 'width:' + x[1] / smax * 100 + '%' })), h('span', { class: 'right', text: fmtPts(x[1]) }));
  }));
  var rows = [];
  for (var i = days.length - 1; i >= 0 && rows.length < 7; i--) {
    if (i === days.length - 1 || num(days[i].points) > 0) rows.push(days[i]);
  }
  if (!rows.some(function (d) { return num(d.points) > 0; }))
    return fill($('pp-days').tBodies[0], h('tr', null, h('td', { colspan: '7' }, emptyNote(pointsEmpty('No day with points yet: a day shows here once this computer earned in it.')))));
  fill($('pp-days').tBodies[0], rows.map(function (d, i) {
    return h('tr', null, h('td', { text: i === 0 ? 'Today' : str(d.date) }), h('td', { text: fmtPts(d.bwPts) }), h('td', { text: fmtPts(d.cpuPts) }),
      h('td', { text: fmtPts(d.gpuPts) }), h('td', { text: fmtPts(d.stoPts) }), h('td', { text: fmtDuration(d.seconds) }), h('td', null, h('b', { text: fmtPts(d.points) })));
  }));
}

// ---- Network page ----

function netView() { return lsGet('netView') === 'list' ? 'list' : 'graph'; }
function setNetView(v) {
  lsSet('netView', v);
  drawNetwork();
  if (window.NetGraph) window.NetGraph.setMode(v);
}

function members() {
  return arr(obj(netData).members).filter(function (m) { return m && typeof m === 'object' && m.id !== undefined; });
}
function recordText(m) { try { return JSON.stringify(m).toLowerCase(); } catch (e) { return ''; } }
function searchQuery() { return $('net-search').value.trim().toLowerCase(); }

function relation(s, id) {
  if (id === str(s.nodeId)) return 'You';
  if (arr(s.peers).some(function (p) { return p && str(p.id) === id; })) return 'Partner';
  if (arr(obj(s.gossip).neighbors).some(function (n) { return n && str(n.id) === id; })) return 'Neighbor';
  return '';
}
function linkTo(s, id) {
  var c = connections(s).filter(function (x) { return x.id === id; })[0];
  if (c) return c.link;
  var mesh = obj(obj(obj(s.split).mesh).peers);
  if (mesh[id]) return { path: str(mesh[id]), rttMs: 0 };
  return null;
}
function gpuShort(name) { return str(name).replace(/^(NVIDIA|AMD|Intel\(R\)|Intel|Apple)\s+/i, '').replace(/^GeForce\s+/i, ''); }
function qualityBars(n) {
  if (window.Quality && window.Quality.bars) return window.Quality.bars(n);
  return h('span');
}

function memberCard(m) {
  var s = obj(state), id = str(m.id), rel = relation(s, id), link = linkTo(s, id);
  var heard = obj(obj(s.gossip).heard)[id];
  var q = obj(m.quality), sh = obj(m.shares);
  var what = [sh.cpu ? 'CPU' : '', sh.gpu ? 'GPU' : '', sh.split ? 'QLN' : ''].filter(Boolean);
  var shards = arr(m.shards).filter(function (x) { return x && typeof x === 'object'; });
  var ready = arr(m.ready).map(str).slice(0, 4);
  return h('div', { class: 'member', 'data-id': id },
    h('div', { class: 'top' }, h('span', { text: flag(m.country) }), h('span', { class: 'id', text: id }),
      rel ? h('span', { class: 'tag', text: rel }) : null, h('span', { class: 'grow' }), q.bars !== undefined ? qualityBars(num(q.bars)) : null),
    h('div', { class: 'line', text: ['Online', str(m.os), heard !== undefined ? fmtAgo(heard) : '', m.busy ? 'busy' : ''].filter(Boolean).join(' · ') }),
    link && rel !== 'You' ? h('div', { class: 'line', text: 'Link to you: ' + link.path + (link.rttMs ? ' · ' + Math.round(link.rttMs) + ' ms' : '') }) : null,
    h('div', { class: 'line', text: [m.gpu ? gpuShort(m.gpu) + (m.vramMB ? ' ' + Math.round(num(m.vramMB) / 1024) + ' GB' : '') : 'No GPU', fmtInt(m.cores) + ' cores', Math.round(num(m.ramMB) / 1024) + ' GB memory'].join(' · ') }),
    h('div', { class: 'line', text: 'Shares ' + (what.length ? what.join(', ') : 'Bandwidth only') }),
    shards.map(function (x) {
      var b = arr(x.blocks);
      var role = x.role === 'head' ? 'Lead' : x.role === 'keep' ? 'On disk' : 'Partner';
      return h('div', { class: 'range', text: role + ' · ' + modelName(x.model) + (b.length === 2 ? ' · blocks ' + num(b[0]) + '–' + (num(b[1]) - 1) : '') });
    }),
    ready.length ? h('div', { class: 'line small', text: 'Ready: ' + ready.map(modelName).join(', ') }) : null);
}

function memberDetail(m) {
  var q = obj(m.quality), shards = arr(m.shards).filter(function (x) { return x && typeof x === 'object'; });
  var ql = q.score !== undefined ? str(q.label) + ' · ' + fmtInt(q.score) + '/100 · ×' + num(q.mult).toFixed(2) + (q.topPct !== undefined ? ' · top ' + fmtInt(q.topPct) + '%' : '') : '';
  return h('div', { class: 'mdetail' },
    ql ? h('div', { class: 'small', text: ql }) : null,
    m.app ? h('div', { class: 'small muted', text: 'App ' + str(m.app) }) : null,
    m.status ? h('div', { class: 'small muted', text: 'Engine: ' + str(m.status) }) : null,
    m.diskFreeGB !== undefined ? h('div', { class: 'small muted', text: fmtInt(m.diskFreeGB) + ' GB free' }) : null,
    shards.length ? [h('h3', { text: 'Models on this member' }), shards.map(function (x) {
      var b = arr(x.blocks), total = Math.max(1, num(x.total)), a = num(b[0]), e = num(b[1]);
      var role = x.role === 'head' ? 'Lead — runs the job and its first layers' : x.role === 'keep' ? 'Kept on disk — ready if its team switches to it' : 'Partner — computes its layers for the lead';
      return h('div', { class: 'mrange' },
        h('div', { class: 'small' }, h('b', { text: modelName(x.model) }), ' · layers ' + a + '–' + (e - 1) + ' of ' + fmtInt(total)),
        h('div', { class: 'track' }, h('div', { class: 'fill', style: 'left:' + a / total * 100 + '%;width:' + Math.max(1, (e - a) / total * 100) + '%' })),
        h('div', { class: 'small muted', text: role + (x.teamSize ? ' · team of ' + fmtInt(x.teamSize) : '') }));
    })] : [h('h3', { text: 'Not in a team right now' }), h('p', { class: 'small muted', text: 'It shares its bandwidth and waits for a team.' })]);
}

var listShown = 24, listKey = null, listObserver = null;
function drawNetwork() {
  if (!state || pageName() !== 'network') return;
  var s = obj(state), d = obj(netData), t = obj(d.totals);
  var ready = obj(t.readyByModel);
  setText('nf-online', netData ? fmtInt(t.online !== undefined ? t.online : members().length) : '–');
  setText('nf-gpus', netData ? fmtInt(t.gpus) : '–');
  setText('nf-known', fmtInt(obj(s.gossip).known));
  setText('nf-models', netData ? fmtInt(Object.keys(ready).filter(function (k) { return num(ready[k]) > 0; }).length) : '–');
  setText('net-error', netFailed);
  var v = netView();
  // Why no member shows: the directory has not come, or it names no one else.
  var why = !netData ? (netFailed ? "The network directory couldn't be loaded." : 'Loading the network directory…')
    : members().some(function (m) { return str(m.id) !== str(s.nodeId); }) ? '' : 'No other member is online right now.';
  var ge = $('ng-empty');
  setText(ge, why);
  show(ge, !!why);
  $('net-graph-btn').classList.toggle('on', v === 'graph');
  $('net-list-btn').classList.toggle('on', v === 'list');
  show('net-graph-wrap', v === 'graph');
  show('net-list-wrap', v === 'list');
  if (v !== 'list') return;
  var q = searchQuery(), self = str(s.nodeId);
  var list = members().filter(function (m) { return !q || recordText(m).indexOf(q) >= 0; });
  list.sort(function (a, b) {
    if (str(a.id) === self) return -1;
    if (str(b.id) === self) return 1;
    var x = obj(a.quality).score, y = obj(b.quality).score;
    var xs = typeof x === 'number', ys = typeof y === 'number';
    if (xs !== ys) return xs ? -1 : 1;
    if (xs && x !== y) return y - x;
    return str(a.id) < str(b.id) ? -1 : str(a.id) > str(b.id) ? 1 : 0;
  });
  var key = JSON.stringify([netData && d.members, q, listShown, s.peers, obj(s.gossip).neighbors, why]);
  if (key === listKey) return;
  listKey = key;
  var listWhy = list.length ? (q ? '' : why) : q && netData ? 'No member matches “' + q + '”.' : why || 'No member is online right now.';
  setText('net-list-empty', listWhy);
  show('net-list-empty', !!listWhy);
  fill($('net-list'), list.slice(0, listShown).map(memberCard));
  var more = $('net-more');
  if (list.length > listShown) {
    var btn = h('button', { class: 'btn', type: 'button', text: 'Show ' + Math.min(24, list.length - listShown) + ' more', onclick: function () { listShown += 24; drawNetwork(); } });
    fill(more, btn);
    if (window.IntersectionObserver) {
      if (listObserver) listObserver.disconnect();
      listObserver = new IntersectionObserver(function (en) {
        if (en.some(function (e) { return e.isIntersecting; })) { listObserver.disconnect(); listShown += 24; drawNetwork(); }
      });
      listObserver.observe(btn);
    }
  } else {
    fill(more, list.length > 24 ? h('p', { class: 'small muted', text: 'All ' + list.length + ' members are shown.' }) : null);
  }
}

// ---- toasts ----

var toastTimer = 0;
function showToast(text, ms) {
  var t = $('toast');
  setText(t, text);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { t.hidden = true; }, ms || 4200);
}

// ---- wiring ----

function wire() {
  var v = lsGet('view');
  view = v === 'compact' ? 'compact' : 'dash';
  $('mode-signin').addEventListener('click', function () { setAuthMode('signin'); });
  $('mode-signup').addEventListener('click', function () { setAuthMode('signup'); });
  $('auth-form').addEventListener('submit', submitAuth);
  $('auth-forgot').addEventListener('click', function () { openLink(WEBAPP + '/?forgot=1'); });
  $('auth-google').addEventListener('click', deviceStart);
  $('device-reopen').addEventListener('click', function () {
    if (deviceEnded) { deviceBack(); deviceStart(); return; }
    api('/auth/device', {}).catch(function (e) { setText('device-msg', e.message); });
  });
  $('device-cancel').addEventListener('click', function () { deviceBack(); api('/auth/device/cancel', {}).catch(function () {}); });
  $('consent-go').addEventListener('click', agree);
  $('consent-signout').addEventListener('click', signOut);
  $('s-signout').addEventListener('click', signOut);
  $('collapse').addEventListener('click', function () { setView('compact'); });
  $('cv-open').addEventListener('click', function () { setView('dash'); });
  document.querySelectorAll('[data-theme-set]').forEach(function (b) {
    b.addEventListener('click', function () { window.quorlinTheme.set(b.getAttribute('data-theme-set')); markTheme(); });
  });
  document.addEventListener('quorlin-theme', markTheme);
  markTheme();
  document.addEventListener('click', function (ev) {
    var a = ev.target.closest && ev.target.closest('a[data-open], a[target="_blank"]');
    if (a) { ev.preventDefault(); openLink(a.href); }
  });
  var sws = { 's-autostart': 'autostart', 's-autoupdate': 'autoUpdate', 's-early': 'earlyUpdates', 's-awake': 'keepAwake', 's-idle': 'idleOnly', 's-games': 'pauseForGames' };
  Object.keys(sws).forEach(function (id) {
    $(id).addEventListener('change', function () { settingsActed(); setSetting(sws[id], $(id).checked); });
  });
  $('s-tumo').addEventListener('change', function () {
    var on = $('s-tumo').checked;
    tumoPending = on;
    tumoErr = '';
    api('/buddy/do', { do: on ? 'on' : 'off' }).catch(function (e) { tumoPending = null; tumoErr = e.message; drawSettings(obj(state)); });
  });
  $('s-storage-gb').addEventListener('change', function () { settingsActed(); setSetting('storageGB', parseInt($('s-storage-gb').value, 10)); });
  $('s-update-btn').addEventListener('click', pressUpdate);
  $('update-chip').addEventListener('click', pressUpdate);
  $('setup-go').addEventListener('click', function () {
    setupErr = false;
    api('/setup', {}).then(loadState, function (e) { setupErr = true; setText('setup-line', e.message); });
  });
  $('s-uninstall').addEventListener('click', openUninstall);
  $('u-cancel').addEventListener('click', function () { if (!uninstalling) $('d-uninstall').close(); });
  $('d-uninstall').addEventListener('cancel', function (ev) { if (uninstalling) ev.preventDefault(); });
  $('u-go').addEventListener('click', function () {
    var btn = $('u-go');
    btn.disabled = true;
    uninstalling = true;
    setText('u-msg', '');
    api('/uninstall', { deleteData: $('u-data').checked }).then(function () {
      $('u-msg').className = 'muted';
      setText('u-msg', 'Removing Quorlin…');
      setTimeout(function () { window.close(); }, 4000);
    }, function (e) {
      uninstalling = false;
      $('u-msg').className = 'err';
      setText('u-msg', e.message);
      btn.disabled = false;
    });
  });
  $('m-later').addEventListener('click', function () { api('/install/later', {}).catch(function () {}); $('d-move').close(); });
  $('m-go').addEventListener('click', function () { api('/install/move', {}).then(function () { $('d-move').close(); }, function (e) { setText('m-msg', e.message); }); });
  $('net-graph-btn').addEventListener('click', function () { setNetView('graph'); });
  $('net-list-btn').addEventListener('click', function () { setNetView('list'); });
  $('net-search').addEventListener('input', function () { listShown = 24; drawNetwork(); if (window.NetGraph) window.NetGraph.update(); });
  window.addEventListener('hashchange', drawAll);
}

function markTheme() {
  var mode = window.quorlinTheme ? window.quorlinTheme.get() : 'auto';
  document.querySelectorAll('[data-theme-set]').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-theme-set') === mode); });
}

wire();
startPolls();
