'use strict';
// Technician console: the page environment that the session engine (rtc.js) works against.
//
// The console is served by the support server itself, so every request goes to this page's own
// origin with the sign-in cookie. The fetch rewrite adds the service's header to every request and,
// once signed in, the anti-forgery value (BV.csrf, from the sign-in answer) as "X-CSRF". Both go
// only to this origin, never to another site a script may address.

(function installFetch() {
  const platformFetch = window.fetch.bind(window);

  function plainHeaders(h) {
    const out = {};
    if (!h) return out;
    if (typeof Headers !== 'undefined' && h instanceof Headers) {
      h.forEach((v, k) => { out[k] = v; });
    } else if (Array.isArray(h)) {
      for (const pair of h) if (pair && pair.length >= 2) out[pair[0]] = pair[1];
    } else if (typeof h === 'object') {
      for (const k of Object.keys(h)) out[k] = h[k];
    }
    return out;
  }

  function setHeader(map, name, value) {
    const lower = name.toLowerCase();
    for (const k of Object.keys(map)) if (k.toLowerCase() === lower) delete map[k];
    map[name] = value;
  }

  window.fetch = function consoleFetch(target, options) {
    const opts = Object.assign({}, options || {});
    let address = '';
    if (typeof target === 'string') address = target;
    else if (typeof URL !== 'undefined' && target instanceof URL) address = target.href;
    else if (typeof Request !== 'undefined' && target instanceof Request) address = target.url;
    let sameOrigin = true;
    if (/^[a-z][a-z0-9+.-]*:/i.test(address)) {
      try {
        sameOrigin = new URL(address).origin === location.origin;
      } catch (e) {
        sameOrigin = false;
      }
    } else {
      address = location.origin + '/' + address.replace(/^\//, '');
    }
    if (sameOrigin) {
      const headers = plainHeaders(opts.headers);
      setHeader(headers, 'X-Brivana', '1');
      if (BV.csrf) setHeader(headers, 'X-CSRF', BV.csrf);
      opts.headers = headers;
    }
    return platformFetch(address, opts);
  };
})();

function bvConsoleToast(message, kind) {
  let box = document.querySelector('.toasts');
  if (!box) {
    box = document.createElement('div');
    box.className = 'toasts';
    box.setAttribute('role', 'status');
    box.setAttribute('aria-live', 'polite');
    document.body.appendChild(box);
  }
  const el = document.createElement('div');
  el.className = 'toast' + (kind === 'error' ? ' error' : '');
  el.textContent = String(message == null ? '' : message);
  box.appendChild(el);
  setTimeout(() => {
    el.style.opacity = '0';
    setTimeout(() => el.remove(), 300);
  }, 4200);
}

// A small confirmation dialog in the page's own style. Resolves true when the person confirms.
function bvConsoleModal({ title, text, ok = 'Aceptar', cancel = 'Cancelar', danger = false } = {}) {
  return new Promise((resolve) => {
    const bg = document.createElement('div');
    bg.className = 'modal-bg open';
    const box = document.createElement('div');
    box.className = 'modal';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const h = document.createElement('h3');
    h.textContent = title || '';
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = text || '';
    const row = document.createElement('div');
    row.className = 'row end';
    const no = document.createElement('button');
    no.type = 'button';
    no.className = 'btn sec';
    no.textContent = cancel;
    const yes = document.createElement('button');
    yes.type = 'button';
    yes.className = 'btn' + (danger ? ' danger' : '');
    yes.textContent = ok;
    row.append(no, yes);
    box.append(h, p, row);
    bg.appendChild(box);
    const done = (v) => {
      document.removeEventListener('keydown', onKey, true);
      bg.remove();
      resolve(v);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') done(false);
    };
    no.addEventListener('click', () => done(false));
    yes.addEventListener('click', () => done(true));
    bg.addEventListener('click', (e) => { if (e.target === bg) done(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(bg);
    yes.focus();
  });
}

const BV = {
  base: location.origin,
  csrf: '',

  url(p) {
    return location.origin + '/' + String(p).replace(/^\//, '');
  },

  esc(s) {
    if (s == null) return '';
    return String(s).replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
    })[c]);
  },

  clock(sec) {
    const s = Math.max(0, Math.floor(Number(sec) || 0));
    return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
  },

  isMobile() {
    return false;
  },

  canShareScreen() {
    return !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);
  },

  beep(f = 880, ms = 150) {
    try {
      if (!BV._ac) BV._ac = new (window.AudioContext || window.webkitAudioContext)();
      const ac = BV._ac;
      const o = ac.createOscillator();
      const g = ac.createGain();
      o.frequency.value = f;
      g.gain.value = 0.06;
      o.connect(g);
      g.connect(ac.destination);
      const now = ac.currentTime;
      o.start(now);
      g.gain.exponentialRampToValueAtTime(0.0001, now + ms / 1000);
      o.stop(now + ms / 1000 + 0.02);
    } catch (e) {
      // no sound available
    }
  },

  toast: bvConsoleToast,

  async copy(text) {
    try {
      await navigator.clipboard.writeText(String(text));
      return true;
    } catch (e) {
      const ta = document.createElement('textarea');
      ta.value = String(text);
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      let ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (err) {
        ok = false;
      }
      ta.remove();
      return ok;
    }
  },

  modal: bvConsoleModal,

  async api(path, data) {
    const opts = { method: data === undefined ? 'GET' : 'POST', cache: 'no-store', credentials: 'same-origin' };
    if (data !== undefined) {
      if (typeof FormData !== 'undefined' && data instanceof FormData) {
        opts.body = data;
      } else {
        opts.body = JSON.stringify(data);
        opts.headers = { 'Content-Type': 'application/json' };
      }
    }
    let res;
    try {
      res = await fetch(BV.url(path), opts);
    } catch (e) {
      const err = e instanceof Error ? e : new Error(String(e));
      err.network = true;
      throw err;
    }
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    if (!res.ok || !body || body.ok === false) {
      const err = new Error(body && body.error ? String(body.error) : 'Error ' + res.status);
      err.status = res.status;
      throw err;
    }
    return body;
  },

  _ac: null,
};
