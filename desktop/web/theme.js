// Runs in the head before the page paints, so the first frame already has the right colours.
(function () {
  var KEY = 'quorlin-theme';
  var media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function stored() {
    try {
      var v = window.localStorage.getItem(KEY);
      return v === 'light' || v === 'dark' ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  }
  function current() {
    var m = stored();
    if (m !== 'auto') return m;
    return media && media.matches ? 'dark' : 'light';
  }
  function apply() {
    var root = document.documentElement;
    root.setAttribute('data-theme', current());
    root.setAttribute('data-theme-mode', stored());
  }
  function set(mode) {
    try {
      if (mode === 'light' || mode === 'dark') window.localStorage.setItem(KEY, mode);
      else window.localStorage.removeItem(KEY);
    } catch (e) {}
    apply();
    try { document.dispatchEvent(new CustomEvent('quorlin-theme', { detail: current() })); } catch (e) {}
  }
  if (media) {
    var follow = function () { if (stored() === 'auto') set('auto'); };
    if (media.addEventListener) media.addEventListener('change', follow);
    else if (media.addListener) media.addListener(follow);
  }
  apply();
  window.quorlinTheme = { get: stored, current: current, set: set };
})();
