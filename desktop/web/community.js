// The Community page: the community site in a frame that gets its ticket by message (never in
// an address), the microphone bar, and the community-name row of the settings.
(function () {
  'use strict';
  var frame = null, loading = false, origin = '', ticket = '';

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function post(path, body) {
    return fetch('/api' + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Quorlin': '1', 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then(function (res) {
      return res.text().then(function (t) {
        var j;
        try { j = JSON.parse(t); } catch (e) { j = {}; }
        if (j === null || typeof j !== 'object') j = {};
        j.__ok = res.ok;
        return j;
      });
    });
  }
  function root() { return document.getElementById('cm-root'); }
  function theme() {
    var t = window.quorlinTheme ? window.quorlinTheme.current() : '';
    return t === 'dark' ? 'dark' : 'light';
  }
  function fail(msg) {
    var r = root();
    if (!r || frame) return;
    r.textContent = '';
    var box = el('div', 'card');
    box.appendChild(el('p', 'err', msg || "Community isn't available right now."));
    var again = el('button', 'btn', 'Try again');
    again.type = 'button';
    again.addEventListener('click', open);
    box.appendChild(again);
    r.appendChild(box);
  }
  function getTicket() {
    return post('/community/ticket', {}).then(function (j) {
      if (!j.__ok || typeof j.ticket !== 'string' || !j.ticket) throw new Error(typeof j.error === 'string' && j.error ? j.error : "Community isn't available right now.");
      return j;
    });
  }
  function sendTicket() {
    if (frame && frame.contentWindow && ticket) frame.contentWindow.postMessage({ type: 'quorlin-ticket', ticket: ticket }, origin);
  }
  function open() {
    if (frame || loading) return;
    var r = root();
    if (!r) return;
    loading = true;
    r.textContent = '';
    var wait = el('div', 'card');
    wait.appendChild(el('span', 'spinner'));
    wait.appendChild(el('span', '', ' Opening Community…'));
    r.appendChild(wait);
    getTicket().then(function (j) {
      loading = false;
      ticket = j.ticket;
      origin = String(j.origin || '');
      var url = String(j.url || '');
      if (!/^https?:\/\//i.test(url)) throw new Error("Community isn't available right now.");
      r.textContent = '';
      var rules = el('a', 'muted small', 'Community rules');
      rules.href = url + '/rules';
      rules.target = '_blank';
      rules.rel = 'noopener noreferrer';
      rules.addEventListener('click', function (e) {
        e.preventDefault();
        post('/open', { url: rules.href });
      });
      r.appendChild(rules);
      r.appendChild(el('div', '', '')).id = 'cm-mic';
      frame = document.createElement('iframe');
      frame.src = url + '/?embed=1&theme=' + encodeURIComponent(theme());
      frame.allow = 'microphone; autoplay';
      frame.referrerPolicy = 'no-referrer';
      frame.title = 'Quorlin Community';
      frame.className = 'community-frame';
      r.appendChild(frame);
    }).catch(function (e) {
      loading = false;
      fail(e && e.message);
    });
  }
  function micBar(name) {
    var box = document.getElementById('cm-mic');
    if (!box) return;
    box.textContent = '';
    var bar = el('div', 'card mic-bar');
    var n = String(name || '');
    var say = /NotFound|Overconstrained/.test(n) ? 'No microphone was found on this computer.'
      : /PromptTimeout/.test(n) ? 'Quorlin is still waiting for permission to use the microphone.'
        : 'The microphone is blocked for Community.';
    var line = el('span', '', say);
    bar.appendChild(line);
    var allow = el('button', 'btn', 'Allow microphone');
    var sys = el('button', 'btn', 'System settings');
    var close = el('button', 'btn', '×');
    [allow, sys, close].forEach(function (b) { b.type = 'button'; bar.appendChild(b); });
    close.setAttribute('aria-label', 'Close');
    function fix(system) {
      allow.disabled = sys.disabled = true;
      post('/community/mic', { system: system }).then(function (j) {
        allow.disabled = sys.disabled = false;
        if (!j.__ok) line.textContent = typeof j.error === 'string' ? j.error : 'That did not work.';
        else if (j.reopening) line.textContent = 'Quorlin reopens now with the microphone allowed.';
      }, function () {
        allow.disabled = sys.disabled = false;
        line.textContent = "Can't reach Quorlin on this computer.";
      });
    }
    allow.addEventListener('click', function () { fix(false); });
    sys.addEventListener('click', function () { fix(true); });
    close.addEventListener('click', function () { box.textContent = ''; });
    box.appendChild(bar);
  }

  window.addEventListener('message', function (ev) {
    if (!frame || ev.source !== frame.contentWindow || !origin || ev.origin !== origin) return;
    var d = ev.data;
    if (!d || typeof d !== 'object' || typeof d.type !== 'string') return;
    if (d.type === 'community-ready') sendTicket();
    else if (d.type === 'community-need-ticket') {
      getTicket().then(function (j) { ticket = j.ticket; sendTicket(); }).catch(function (e) {
        var f = frame;
        frame = null;
        if (f && f.parentNode) f.parentNode.removeChild(f);
        fail(e && e.message);
      });
    } else if (d.type === 'community-reward' && typeof d.text === 'string') {
      post('/buddy/do', { do: 'community', text: Array.from(d.text).slice(0, 80).join('') });
    } else if (d.type === 'community-mic-blocked') micBar(d.error);
    else if (d.type === 'community-mic-ok') {
      var box = document.getElementById('cm-mic');
      if (box) box.textContent = '';
    }
  });
  document.addEventListener('quorlin-theme', function () {
    if (frame && frame.contentWindow && origin) frame.contentWindow.postMessage({ type: 'quorlin-theme', theme: theme() }, origin);
  });

  // The community name in the settings.
  var NAME_BAD = /@|https?:|www\.|\.(com|net|org|io|ai|co|app|xyz|me)\b/i;
  function nameProblem(n) {
    if (n.length < 3 || n.length > 24) return 'Use 3 to 24 characters.';
    if (NAME_BAD.test(n)) return "A name can't be an e-mail address or a link.";
    if (!/^[\p{L}\p{N}][\p{L}\p{N} ._'-]*$/u.test(n)) return "Start with a letter or digit; then use letters, digits, spaces and . _ ' - only.";
    return '';
  }
  window.quorlinNickProblem = nameProblem;
  function showName() {
    var v = document.getElementById('s-nick');
    if (!v) return;
    post('/community/name').then(function (j) {
      v.textContent = j.__ok ? (typeof j.nick === 'string' && j.nick ? j.nick : 'Not set') : (typeof j.error === 'string' ? j.error : '');
    }, function () { v.textContent = "Couldn't reach Community."; });
  }
  function wireName() {
    var form = document.getElementById('s-nick-form');
    if (!form || form.__wired) return;
    form.__wired = true;
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var input = document.getElementById('s-nick-input'), msg = document.getElementById('s-nick-msg'), btn = form.querySelector('button');
      var n = input.value.replace(/\s+/g, ' ').trim();
      var p = nameProblem(n);
      if (p) { msg.textContent = p; return; }
      btn.disabled = true;
      post('/community/name', { nick: n }).then(function (j) {
        btn.disabled = false;
        if (j.__ok && typeof j.nick === 'string') {
          document.getElementById('s-nick').textContent = j.nick;
          msg.textContent = '';
        } else msg.textContent = typeof j.error === 'string' && j.error ? j.error : "Couldn't save that name.";
      }, function () {
        btn.disabled = false;
        msg.textContent = "Couldn't reach Community.";
      });
    });
  }
  function route() {
    var h = location.hash;
    if (h === '#community') open();
    else if (h === '#settings') { wireName(); showName(); }
  }
  window.addEventListener('hashchange', route);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', route);
  else route();
})();
