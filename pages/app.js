'use strict';
// Brivana client page script.
//
// This top section runs first on the page: it picks the support server, rewrites the page's fetch so
// every request reaches that server with the service's headers, and installs the environment object
// BV that the session engine (rtc.js) works against. The client interface follows below it.

// ---- settings ----
const DEFAULT_SERVER = 'https://soporte.brivana.com';
// Time limits of BV.api requests: JSON calls, and uploads (up to 10 MiB on a slow line).
const API_LIMIT_MS = 15000;
const UPLOAD_LIMIT_MS = 300000;

// ---- server and credentials ----
function bvTrimOrigin(s) {
  return String(s == null ? '' : s).trim().replace(/\/+$/, '');
}

function bvSavedServer() {
  try {
    return localStorage.getItem('bv_server');
  } catch (e) {
    return null;
  }
}

// The current server origin, never ending in "/". The join form may change it (together with BV.base).
// eslint-disable-next-line prefer-const -- set by the join panel and by tests
let SERVER = bvTrimOrigin(bvSavedServer()) || bvTrimOrigin(DEFAULT_SERVER);
// "id:token" of the signed-in session, or null.
// eslint-disable-next-line prefer-const -- set at join and resume
let AUTH = null;

// The origin part of an absolute address, or null when it cannot be read.
function bvOriginOf(address) {
  try {
    return new URL(address).origin;
  } catch (e) {
    return null;
  }
}

// ---- fetch rewrite ----
// Relative addresses go to SERVER; every request carries "X-Brivana: 1". The session credential is
// only ever sent to the current server's origin, never to another site a script may address, and a
// request to that origin never follows a redirect, which would carry the credential along.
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

  function dropHeader(map, name) {
    const lower = name.toLowerCase();
    for (const k of Object.keys(map)) if (k.toLowerCase() === lower) delete map[k];
  }

  // The address a target names: a string as it is, a URL object as its text, a request object's URL.
  // A request made with a relative address holds it resolved against this page; it is read back as
  // a path, so it goes to the server like the same string would.
  function addressOf(target) {
    if (typeof target === 'string') return target;
    if (typeof URL !== 'undefined' && target instanceof URL) return target.href;
    if (typeof Request !== 'undefined' && target instanceof Request) {
      const own = location.origin;
      if (own && own !== 'null' && target.url.startsWith(own + '/')) return target.url.slice(own.length);
      return target.url;
    }
    return '';
  }

  // What a request object carries, as options; the caller's own options win, as with the platform.
  async function requestOptions(req, options) {
    const opts = {
      method: req.method,
      headers: req.headers,
      mode: req.mode === 'navigate' ? 'same-origin' : req.mode,
      credentials: req.credentials,
      cache: req.cache,
      redirect: req.redirect,
      referrerPolicy: req.referrerPolicy,
      integrity: req.integrity,
      keepalive: req.keepalive,
      signal: req.signal,
    };
    if (req.body !== null && req.method !== 'GET' && req.method !== 'HEAD') opts.body = await req.blob();
    return Object.assign(opts, options || {});
  }

  function send(address, options) {
    const opts = Object.assign({}, options || {});
    let onServer;
    if (/^https?:/i.test(address)) {
      onServer = bvOriginOf(address) === bvOriginOf(SERVER);
    } else {
      address = SERVER + '/' + address.replace(/^\//, '');
      onServer = true;
    }

    const headers = plainHeaders(opts.headers);
    dropHeader(headers, 'X-Brivana');
    headers['X-Brivana'] = '1';
    if (AUTH && onServer) {
      dropHeader(headers, 'X-Client-Auth');
      headers['X-Client-Auth'] = AUTH;
    }
    opts.headers = headers;
    if (onServer) opts.redirect = 'error';
    return platformFetch(address, opts);
  }

  window.fetch = function bvFetch(target, options) {
    const address = addressOf(target);
    if (typeof Request !== 'undefined' && target instanceof Request) {
      return requestOptions(target, options).then((opts) => send(address, opts));
    }
    return send(address, options);
  };
})();

// ---- environment object ----
function showToast(message) {
  let box = document.querySelector('.toasts');
  if (!box) {
    box = document.createElement('div');
    box.className = 'toasts';
    document.body.appendChild(box);
  }
  const el = document.createElement('div');
  el.className = 'toast';
  el.textContent = String(message == null ? '' : message);
  box.appendChild(el);
  setTimeout(() => {
    el.style.opacity = '0';
    setTimeout(() => el.remove(), 300);
  }, 4200);
}

const BV = {
  base: SERVER,
  csrf: '',

  url(p) {
    return SERVER + '/' + String(p).replace(/^\//, '');
  },

  esc(s) {
    if (s == null) return '';
    return String(s).replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
    })[c]);
  },

  clock(sec) {
    let s = Math.floor(Number(sec));
    if (!(s > 0)) s = 0;
    const pad = (n) => String(n).padStart(2, '0');
    return pad(Math.floor(s / 60)) + ':' + pad(s % 60);
  },

  isMobile() {
    return false;
  },

  canShareScreen() {
    return !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);
  },

  _ac: null,

  beep(f = 880, ms = 150) {
    try {
      if (!BV._ac) {
        const AC = window.AudioContext || window.webkitAudioContext;
        BV._ac = new AC();
      }
      const ac = BV._ac;
      const osc = ac.createOscillator();
      const gain = ac.createGain();
      osc.frequency.value = f;
      gain.gain.value = 0.06;
      osc.connect(gain);
      gain.connect(ac.destination);
      const now = ac.currentTime;
      const end = now + ms / 1000;
      osc.start(now);
      gain.gain.setValueAtTime(0.06, now);
      gain.gain.exponentialRampToValueAtTime(0.0001, end);
      osc.stop(end + 0.02);
    } catch (e) {
      // no sound available: nothing to do
    }
  },

  toast(message, kind) {
    showToast(message);
  },

  copy() {},

  modal() {},

  // One request to the server, aborted when it has no complete answer within its time limit
  // (options.timeout in milliseconds, else the default for its kind); that counts as no answer.
  async api(path, data, options = {}) {
    const abort = new AbortController();
    const opts = { method: data === undefined ? 'GET' : 'POST', cache: 'no-store', signal: abort.signal };
    let limit = API_LIMIT_MS;
    if (data !== undefined) {
      if (typeof FormData !== 'undefined' && data instanceof FormData) {
        opts.body = data;
        limit = UPLOAD_LIMIT_MS;
      } else {
        opts.body = JSON.stringify(data);
        opts.headers = { 'Content-Type': 'application/json' };
      }
    }
    if (options && options.timeout > 0) limit = options.timeout;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, limit);
    let res;
    let body = null;
    try {
      try {
        res = await fetch(BV.url(path), opts);
      } catch (e) {
        const err = timedOut ? new Error('Sin respuesta del servidor') : e instanceof Error ? e : new Error(String(e));
        err.network = true;
        if (timedOut) err.timeout = true;
        throw err;
      }
      try {
        body = await res.json();
      } catch (e) {
        if (timedOut) {
          const err = new Error('Sin respuesta del servidor');
          err.network = true;
          err.timeout = true;
          throw err;
        }
        body = null;
      }
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok || !body || body.ok === false) {
      const text = body && body.error ? String(body.error) : 'Error ' + res.status;
      const err = new Error(text);
      err.status = res.status;
      throw err;
    }
    return body;
  },
};
window.BV = BV;

// ---- client interface ----
