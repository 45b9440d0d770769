'use strict';
// Brivana client page script.
//
// This top section runs first on the page: it picks the support server, rewrites the page's fetch so
// every request reaches that server with the service's headers, and installs the environment object
// BV that the session engine (rtc.js) works against. The client interface follows below it.

// ---- settings ----
// The support server used when the person has not named another. A build setting: the build writes
// its BRIVANA_DEFAULT_SERVER value into this line (origin only: scheme, host, optional port).
const DEFAULT_SERVER = 'http://127.0.0.1:8787';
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
let SERVER = bvTrimOrigin(bvSavedServer()) || bvTrimOrigin(DEFAULT_SERVER);
// "id:token" of the signed-in session, or null.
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
    // Read out by screen readers without taking the focus.
    box.setAttribute('role', 'status');
    box.setAttribute('aria-live', 'polite');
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
// Everything the person sees in the main window: the join panel, the session screen, the consent
// dialog for remote control and the relay of the technician's input to the native side.

/* eslint no-global-assign: ["error", { "exceptions": ["screen"] }] -- the page's own capture track */

const $ = (id) => document.getElementById(id);
const PANELS = ['panelJoin', 'panelSession', 'panelEnded'];

// ---- session state ----
let room = null; // BVRoom of the joined session
let mic = null; // captured microphone track
let micOn = true; // whether the microphone is to be live
let micPending = null; // the microphone request still unanswered, if any
let screen = null; // screen capture track; set exactly while sharing
let sharePending = false; // the screen picker is open
let techName = '';
let started = 0; // session start on the server's clock (s)
let skew = 0; // server clock minus local clock (s)
let ended = false;
let ending = false; // the end button's request is under way
let rating = 0;
let techOnline = false;
let queuePos = 0;
let joining = false; // a join request is out

// ---- remote control state ----
let controlling = false;
let granting = false; // rc_screen / rc_start under way
let screenW = 1920;
let screenH = 1080;
const INPUT = new Set(['move', 'down', 'up', 'click', 'wheel', 'key', 'keydown', 'keyup', 'text']);
let inBuf = [];
let flush = 0; // pending display-frame request (0: none)
let flushByTimer = false; // the pending request is a timer (the page is hidden)

// Control messages that reached the page through the server rather than the data channel. After a
// reload the room is handed the whole signal history again, old control requests included; those
// must not ask the person anything. A request through the server counts only once the technician's
// current side has answered this page's own room (a signal addressed to it) or the call is up.
const viaServer = new WeakSet();
let techAnswered = false;

function nowSec() {
  return Math.floor(Date.now() / 1000);
}

function hasInvoke() {
  return typeof window.hostBridge === 'object' && window.hostBridge !== null
    && typeof window.hostBridge.invoke === 'function';
}

function invoke(command, args) {
  return args === undefined ? window.hostBridge.invoke(command) : window.hostBridge.invoke(command, args);
}

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.warn('no se pudo guardar ' + key, e);
  }
}

function storageRemove(key) {
  try {
    localStorage.removeItem(key);
  } catch (e) {
    // nothing stored to remove
  }
}

function readSaved() {
  const text = storageGet('bv_sess');
  if (!text) return null;
  try {
    const saved = JSON.parse(text);
    return saved && typeof saved === 'object' ? saved : null;
  } catch (e) {
    return null;
  }
}

function show(id) {
  for (const p of PANELS) $(p).hidden = p !== id;
}

// ---- join and resume ----
function fmtCode() {
  const field = $('code');
  const digits = field.value.replace(/[^0-9]/g, '').slice(0, 9);
  let text = digits;
  if (digits.length >= 3) {
    text = [digits.slice(0, 3), digits.slice(3, 6), digits.slice(6, 9)].filter((g) => g).join(' ');
  }
  if (text !== field.value) field.value = text;
}

function joinErr(text) {
  const box = $('joinErr');
  box.textContent = text;
  box.hidden = false;
}

async function join() {
  if (joining) return;
  $('joinErr').hidden = true;
  const code = $('code').value.replace(/[^0-9]/g, '');
  const name = $('name').value.trim();
  SERVER = bvTrimOrigin($('server').value) || bvTrimOrigin(DEFAULT_SERVER);
  storageSet('bv_server', SERVER);
  BV.base = SERVER;
  if (!/^[0-9]{9}$/.test(code)) return joinErr('El código debe tener 9 números.');
  if (!name) return joinErr('Escribe tu nombre.');
  if (!$('consent').checked) return joinErr('Necesitamos tu autorización para continuar.');
  storageSet('bv_name', name);
  const btn = $('btnJoin');
  btn.disabled = true;
  joining = true;
  AUTH = null;
  let r;
  try {
    r = await BV.api('api/app.php', { action: 'join', code, name, platform: 'windows' });
  } catch (e) {
    joining = false;
    joinErr((e && e.message) || 'Sin conexión');
    btn.disabled = false;
    return;
  }
  joining = false;
  AUTH = r.id + ':' + r.token;
  const saved = { id: r.id, token: r.token, code: r.code, company: r.company, name: r.name };
  storageSet('bv_sess', JSON.stringify(saved));
  startSession(saved);
}

async function tryResume() {
  const text = storageGet('bv_sess');
  const saved = readSaved();
  if (!saved) return;
  AUTH = saved.id + ':' + saved.token;
  let status = null;
  try {
    const r = await BV.api('api/app.php', { action: 'resume' });
    status = r.status;
  } catch (e) {
    status = null;
  }
  // A join the person started meanwhile decides; its outcome must not be undone from here.
  if (joining || room || storageGet('bv_sess') !== text) return;
  if (status === 'active' || status === 'waiting') {
    startSession(saved);
  } else {
    storageRemove('bv_sess');
    AUTH = null;
  }
}

// ---- session screen ----
function startSession(saved) {
  if (room) return; // one session per page load
  $('title').textContent = (saved && saved.company) || 'Brivana';
  $('sub').textContent = SERVER.replace(/^https?:\/\//, '');
  show('panelSession');
  room = new BVRoom({ sid: saved.id, role: 'client' });

  const handleSignal = room.onSignal.bind(room);
  room.onSignal = (s) => {
    const p = s && s.payload;
    if (p && typeof p === 'object') {
      if (p.to !== undefined && p.to === room.pid) techAnswered = true;
      if (s.type === 'ctl' && p.data && typeof p.data === 'object') viaServer.add(p.data);
    }
    return handleSignal(s);
  };

  room.on('status', (status) => {
    if (status === 'ended' || status === 'cancelled') onEnded();
    else paint();
  });
  room.on('poll', (r) => {
    if (!r) return;
    if (r.started) {
      started = Number(r.started) || 0;
      skew = Math.floor(Number(r.now) || 0) - nowSec();
    }
    if (r.tech && r.tech.name) techName = String(r.tech.name);
    techOnline = r.peer_online;
    queuePos = r.queue_pos;
    room.techOnline = techOnline;
    room.queuePos = queuePos;
    paint();
  });
  room.on('connected', (up) => {
    paint();
    if (up) {
      room.ctl({ t: 'device', d: 'desktop', app: true, control: true });
      room.ctl({ t: 'screen', on: !!screen });
    }
  });
  room.on('track', (track) => {
    if (!track || track.kind !== 'audio') return;
    const ra = $('ra');
    ra.srcObject = new MediaStream([track]);
    const p = ra.play();
    if (p && p.catch) p.catch(() => {});
  });
  room.on('message', onMessage);
  room.on('ctl', onCtl);
  room.on('fatal', (text) => {
    showToast(text);
    // The room has stopped and its channel with it: no input can come any more, so the bar goes.
    if (controlling) stopControlLocal();
  });
  room.start();
  paint();
}

function paint() {
  if (!room) return;
  const T = techName || 'tu técnico';
  const sharing = !!screen;
  let text;
  if (room.status === 'waiting' && typeof queuePos === 'number' && queuePos) {
    text = 'Estás en la fila (lugar ' + queuePos + ').';
  } else if (room.status === 'waiting') {
    text = 'Un técnico te atenderá en un momento.';
  } else if (!techOnline) {
    text = 'Esperando a tu técnico…';
  } else if (!room.connected) {
    text = 'Conectando la llamada con ' + T + '…';
  } else if (sharing) {
    text = 'En llamada con ' + T + ' · está viendo tu pantalla';
  } else {
    text = 'En llamada con ' + T;
  }
  $('statusText').textContent = text;
  $('status').querySelector('.dot').style.background = room.connected ? '#3E7B56' : '#A86A12';
  const share = $('btnShare');
  share.textContent = sharing ? 'Dejar de compartir' : 'Compartir mi pantalla';
  share.classList.toggle('danger', sharing);
  const micBtn = $('btnMic');
  micBtn.textContent = micOn ? 'Micrófono activo · tocar para silenciar' : 'Silenciado · tocar para hablar';
  micBtn.classList.toggle('danger', !micOn);
}

function tick() {
  if (!started || ended) return;
  const timer = $('timer');
  timer.hidden = false;
  timer.textContent = BV.clock(nowSec() + skew - started);
}

// ---- microphone ----
// A capture still unanswered is shared: a second press waits for it instead of asking again.
function ensureMic() {
  if (mic) return Promise.resolve();
  if (!micPending) {
    micPending = captureMic().finally(() => {
      micPending = null;
    });
  }
  return micPending;
}

async function captureMic() {
  let track;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      video: false,
    });
    track = stream.getAudioTracks()[0];
    if (!track) throw new Error('sin pista de audio');
  } catch (e) {
    showToast('No se pudo usar el micrófono. Puedes escribir por el chat.');
    micOn = false;
    paint();
    return;
  }
  if (ended) {
    track.stop(); // the session ended while the request was out
    return;
  }
  mic = track;
  mic.enabled = micOn;
  if (room) await room.setTrack('audio', mic);
}

function toggleMic() {
  if (micPending) return; // the first request has not been answered yet
  if (!mic) {
    ensureMic();
    return;
  }
  micOn = !micOn;
  mic.enabled = micOn;
  paint();
}

// ---- screen sharing ----
function toggleShare() {
  if (screen) stopShare();
  else share();
}

async function share() {
  if (sharePending || screen || ended) return; // the picker is already open, or nothing to do
  sharePending = true;
  let track = null;
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: { frameRate: { ideal: 15, max: 30 } },
      audio: false,
    });
    track = stream.getVideoTracks()[0];
    if (!track) throw new Error('sin pista de video');
    if (ended) {
      track.stop();
      return;
    }
    try {
      track.contentHint = 'detail';
    } catch (e) {
      // not supported: the default hint will do
    }
    screen = track;
    track.addEventListener('ended', () => {
      if (screen === track) stopShare();
    });
    await ensureMic();
    if (screen !== track) return; // stopped while the microphone was asked for
    if (room) await room.setTrack('video', track);
    if (screen !== track) return;
    if (room) room.ctl({ t: 'screen', on: true });
    paint();
  } catch (e) {
    if (screen === track && track) {
      screen = null;
      try {
        track.stop();
      } catch (err) {
        // already stopped
      }
      paint();
    }
    if (!e || e.name !== 'NotAllowedError') showToast('No se pudo compartir la pantalla.');
  } finally {
    sharePending = false;
  }
}

async function stopShare() {
  if (!screen) return;
  const track = screen;
  screen = null;
  try {
    track.stop();
  } catch (e) {
    // already stopped
  }
  closeConsent('sin pantalla');
  if (controlling) stopControlLocal();
  if (room) {
    await room.setTrack('video', null);
    room.ctl({ t: 'screen', on: false });
  }
  paint();
}

// ---- chat ----
function onMessage(m) {
  if (!m) return;
  const sender = String(m.sender || '');
  let label = null;
  if (sender === 'tech') label = m.author ? String(m.author) : 'Técnico';
  else if (sender === 'client') label = 'Tú';
  const body = m.body == null ? '' : String(m.body);
  const log = $('chatLog');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 30;
  const line = document.createElement('div');
  line.className = 'ln';
  if (/^[A-Za-z0-9_-]+$/.test(sender)) line.classList.add(sender);
  line.textContent = label === null ? body : label + ': ' + body;
  log.appendChild(line);
  if (atEnd) log.scrollTop = log.scrollHeight;
  if (sender === 'tech') {
    $('lastWho').textContent = (m.author ? String(m.author) : 'Tu técnico') + ' dice:';
    $('lastBody').textContent = body;
    $('lastBox').hidden = false;
    BV.beep(760, 90);
  }
}

function sendMsg(e) {
  if (e) e.preventDefault();
  const field = $('msg');
  const text = field.value.trim();
  if (!text || !room) return;
  field.value = '';
  room.api('message', { body: text }).catch((err) => showToast((err && err.message) || 'Sin conexión'));
}

// ---- ending and rating ----
async function endSession() {
  if (ended || ending) return;
  if (!window.confirm('¿Terminar la sesión de soporte?')) return;
  ending = true;
  try {
    if (room) await room.api('end');
  } catch (e) {
    // the session ends here all the same
  }
  onEnded();
}

function onEnded() {
  if (ended) return;
  ended = true;
  closeConsent(null);
  if (controlling && hasInvoke()) invoke('rc_stop').catch(() => {});
  if (screen) {
    try {
      screen.stop();
    } catch (e) {
      // already stopped
    }
    screen = null;
  }
  if (mic) {
    try {
      mic.stop();
    } catch (e) {
      // already stopped
    }
  }
  if (room) room.stop();
  show('panelEnded');
}

function pickStar(e) {
  const star = e.target && e.target.closest ? e.target.closest('[data-r]') : null;
  if (!star || !$('stars').contains(star) || $('rate').hidden) return;
  const value = Number(star.getAttribute('data-r'));
  if (!(value >= 1 && value <= 5)) return;
  rating = value;
  for (const s of $('stars').querySelectorAll('[data-r]')) {
    const r = Number(s.getAttribute('data-r'));
    s.classList.toggle('on', r <= rating);
    s.setAttribute('aria-checked', String(r === rating));
  }
  $('btnRate').disabled = false;
}

async function sendRating() {
  const btn = $('btnRate');
  if (btn.disabled || !rating) return;
  btn.disabled = true;
  const saved = readSaved();
  if (!saved) return;
  try {
    await BV.api('api/rtc.php', { action: 'rate', id: saved.id, role: 'client', rating, comment: '' });
  } catch (e) {
    showToast((e && e.message) || 'Sin conexión');
    btn.disabled = false;
    return;
  }
  showToast('¡Gracias por tu calificación!');
  $('rate').hidden = true;
  storageRemove('bv_sess');
}

function newSession() {
  storageRemove('bv_sess');
  location.reload();
}

// ---- control consent ----
function consentOpen() {
  return !$('mControl').hidden;
}

// The dialog takes the focus while it asks and gives it back where it was.
let focusBeforeConsent = null;

function showConsent() {
  if (consentOpen()) return;
  const active = document.activeElement;
  focusBeforeConsent = active && active !== document.body ? active : null;
  $('mControl').hidden = false;
  $('mControl').querySelector('[role="dialog"]').focus();
}

function hideConsent() {
  if (!consentOpen()) return;
  const hadFocus = $('mControl').contains(document.activeElement);
  $('mControl').hidden = true;
  const back = focusBeforeConsent;
  focusBeforeConsent = null;
  if (hadFocus && back && back.isConnected && !back.closest('[hidden]')) back.focus();
}

// Escape means "Ahora no"; Tab stays inside the dialog until it is answered.
function consentKey(e) {
  if (!consentOpen()) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    refuseControl();
  } else if (e.key === 'Tab') {
    const order = [$('btnCtlYes'), $('btnCtlNo')];
    const at = order.indexOf(document.activeElement);
    e.preventDefault();
    const next = at < 0 ? (e.shiftKey ? order.length - 1 : 0) : (at + (e.shiftKey ? order.length - 1 : 1)) % order.length;
    order[next].focus();
  }
}

function keepConsentFocus(e) {
  if (consentOpen() && !$('mControl').contains(e.target)) $('mControl').querySelector('[role="dialog"]').focus();
}

// Enter and Space pick a star, as a click does.
function starKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  e.preventDefault();
  pickStar(e);
}

// Closes the consent dialog when what it asked about is gone; with `why` the technician is told.
function closeConsent(why) {
  if (!consentOpen()) return;
  hideConsent();
  if (why && room) room.ctl({ t: 'rc-denied', why });
}

function onCtl(m) {
  if (!m || typeof m !== 'object') return;
  const t = m.t;
  if (t === 'rc-request') {
    if (viaServer.has(m) && !techAnswered && !(room && room.connected)) {
      console.info('petición de control anterior a esta página: no se pregunta');
      return;
    }
    if (ended || granting) return;
    if (screen) {
      showConsent();
    } else if (room) {
      room.ctl({ t: 'rc-denied', why: 'sin pantalla' });
    }
  } else if (t === 'rc-release') {
    if (controlling && hasInvoke()) invoke('rc_stop').catch(() => {});
  } else if (t === 'hi') {
    if (m.name) {
      techName = String(m.name);
      paint();
    }
  } else if (INPUT.has(t)) {
    if (controlling) queueInput(m);
  }
}

async function grantControl() {
  hideConsent();
  if (granting || controlling) return;
  if (!screen || ended) return; // nothing shared any more: nothing to allow
  if (!hasInvoke()) {
    showToast('El control no está disponible en esta versión.');
    return;
  }
  granting = true;
  try {
    const size = await invoke('rc_screen');
    const w = Array.isArray(size) ? Number(size[0]) : 0;
    const h = Array.isArray(size) ? Number(size[1]) : 0;
    screenW = w > 0 ? w : 1920;
    screenH = h > 0 ? h : 1080;
    await invoke('rc_start');
  } catch (e) {
    granting = false;
    showToast('No se pudo iniciar el control.');
    return;
  }
  granting = false;
  if (!screen || ended) {
    // Sharing stopped or the session ended while control was being set up: take it down again.
    invoke('rc_stop').catch(() => {});
    return;
  }
  controlling = true;
  if (room) room.ctl({ t: 'rc-granted' });
  showToast('Tu técnico está controlando tu equipo. Puedes detenerlo en la barra de arriba.');
}

function refuseControl() {
  hideConsent();
  if (room) room.ctl({ t: 'rc-denied' });
}

function stopControlLocal() {
  if (hasInvoke()) invoke('rc_stop').catch(() => {});
}

function onControlStopped() {
  controlling = false;
  inBuf = [];
  if (room) room.ctl({ t: 'rc-stopped' });
}

// ---- input relay ----
function num(v) {
  const n = Number(v);
  return v && Number.isFinite(n) ? n : 0;
}

function txt(v, fallback) {
  return v ? String(v) : fallback;
}

// One technician input message as an input event for the native side.
function convertInput(m) {
  const t = m.t;
  switch (t) {
    case 'move':
      return { t, x: Math.round(num(m.x) * screenW) + 0, y: Math.round(num(m.y) * screenH) + 0 };
    case 'down':
    case 'up':
    case 'click':
      return { t, b: txt(m.b, 'left') };
    case 'wheel':
      return { t, amount: num(m.amount) };
    case 'text':
      return { t, text: txt(m.text, '') };
    default:
      return { t, k: txt(m.k, '') };
  }
}

function queueInput(m) {
  inBuf.push(convertInput(m));
  if (!flush) requestFlush();
}

// A hidden page gets no display frames; a short timer stands in for them so control keeps going
// while the main window is minimised or covered.
function requestFlush() {
  if (document.hidden) {
    flushByTimer = true;
    flush = setTimeout(doFlush, 16);
  } else {
    flushByTimer = false;
    flush = requestAnimationFrame(doFlush);
  }
}

function doFlush() {
  flush = 0;
  if (!inBuf.length || !controlling) {
    inBuf = [];
    return;
  }
  const events = inBuf;
  inBuf = [];
  if (hasInvoke()) invoke('rc_apply', { events }).catch(() => {});
}

document.addEventListener('visibilitychange', () => {
  if (flush && document.hidden && !flushByTimer) {
    cancelAnimationFrame(flush);
    requestFlush();
  }
});

// ---- start-up ----
function startPage() {
  $('server').value = SERVER;
  $('server').placeholder = DEFAULT_SERVER;
  $('name').value = storageGet('bv_name') || '';
  $('code').addEventListener('input', fmtCode);
  $('btnJoin').addEventListener('click', join);
  $('btnShare').addEventListener('click', toggleShare);
  $('btnMic').addEventListener('click', toggleMic);
  $('chatForm').addEventListener('submit', sendMsg);
  $('btnEnd').addEventListener('click', endSession);
  $('btnCtlYes').addEventListener('click', grantControl);
  $('btnCtlNo').addEventListener('click', refuseControl);
  $('btnNew').addEventListener('click', newSession);
  $('stars').addEventListener('click', pickStar);
  $('stars').addEventListener('keydown', starKey);
  document.addEventListener('keydown', consentKey, true);
  document.addEventListener('focusin', keepConsentFocus);
  $('btnRate').addEventListener('click', sendRating);
  if (window.hostBridge && typeof window.hostBridge.listen === 'function') {
    Promise.resolve()
      .then(() => window.hostBridge.listen('rc-stopped', onControlStopped))
      .catch((e) => console.warn('sin aviso de fin de control', e));
  }
  document.addEventListener('click', () => {
    const ra = $('ra');
    if ((ra.srcObject || ra.getAttribute('src')) && ra.paused) {
      const p = ra.play();
      if (p && p.catch) p.catch(() => {});
    }
  }, true);
  setInterval(tick, 1000);
  tryResume();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startPage);
else startPage();
