'use strict';
// Brivana technician console: sign-in, the waiting line, and one live support session at a time
// (voice, chat with files, the client's shared screen, marks over it, remote control, captures).
//
// Everything the other side sends (names, chat text, file names) is set as text, never as markup.

// ---- settings ----
const QUEUE_REFRESH_MS = 3000;
const ASK_TIMEOUT_MS = 20000;
// A press held this long, or moved this far (CSS px), goes out as "down"/"up"; a quicker, still one
// goes out as a single "click".
const CLICK_HOLD_MS = 250;
const CLICK_SLOP_PX = 4;
// Wheel: a notch is 100 px of deltaY in the browser and three lines on the client.
const WHEEL_PX_PER_LINE = 100 / 3;
// Stroke points are gathered and sent in small groups.
const STROKE_SEND_MS = 40;
// Pointer marks while dragging in "Señalar" mode.
const PTR_SEND_MS = 60;
const MARK_COLORS = ['#E03C31', '#C96442', '#2F7DD1', '#2F9E58', '#111111'];
const OPEN_KEY = 'bv_tech_open';

// Key names that the client understands (its key name table); others are sent as text or dropped.
const NAMED_KEYS = new Set(['Alt', 'Backspace', 'CapsLock', 'Control', 'Delete', 'ArrowDown', 'End', 'Enter', 'Escape',
  'Home', 'ArrowLeft', 'Meta', 'PageDown', 'PageUp', 'ArrowRight', 'Shift', 'Tab', 'ArrowUp',
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12']);
const MODIFIERS = ['Control', 'Shift', 'Alt', 'Meta'];

const $ = (id) => document.getElementById(id);

const S = {
  tech: null,
  queueTimer: 0,
  queue: [],
  session: null, // {id, code, clientName, started}
  room: null,
  files: new Map(),
  pendingLines: [],
  mic: null,
  remoteVideo: null,
  sharing: false,
  device: null,
  controlling: false,
  asking: false,
  askTimer: 0,
  mode: 'point',
  color: MARK_COLORS[0],
  marks: null,
  clockOffset: 0,
  timer: 0,
  over: false,
  firstPoll: true,
};

// ---- small helpers ----
function show(el, on) {
  el.hidden = !on;
}

function formatCode(code) {
  const c = String(code || '');
  return c.length === 9 ? c.slice(0, 3) + ' ' + c.slice(3, 6) + ' ' + c.slice(6) : c;
}

function initial(name) {
  const n = String(name || '').trim();
  return n ? n[0].toUpperCase() : '?';
}

function nowServer() {
  return Date.now() / 1000 + S.clockOffset;
}

function ago(sec) {
  const s = Math.max(0, Math.floor(nowServer() - sec));
  if (s < 60) return 'menos de 1 min';
  const m = Math.floor(s / 60);
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60);
  return h + ' h ' + (m % 60) + ' min';
}

function btn(text, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

// ---- sign-in ----
async function boot() {
  bindUi();
  try {
    const r = await BV.api('api/tech.php', { action: 'me' });
    signedIn(r);
  } catch (e) {
    showLogin();
  }
}

function showLogin() {
  BV.csrf = '';
  S.tech = null;
  clearInterval(S.queueTimer);
  S.queueTimer = 0;
  show($('who'), false);
  show($('viewDesk'), false);
  show($('viewLogin'), true);
  $('password').value = '';
  $('user').focus();
}

async function login(e) {
  e.preventDefault();
  const user = $('user').value.trim();
  const password = $('password').value;
  const err = $('loginErr');
  if (!user || !password) {
    err.textContent = 'Escribe tu usuario y tu contraseña.';
    show(err, true);
    return;
  }
  show(err, false);
  $('btnLogin').disabled = true;
  try {
    const r = await BV.api('api/tech.php', { action: 'login', user, password });
    signedIn(r);
  } catch (ex) {
    err.textContent = ex.network ? 'Sin conexión con el servidor.' : ex.message;
    show(err, true);
  } finally {
    $('btnLogin').disabled = false;
    $('password').value = '';
  }
}

function signedIn(r) {
  BV.csrf = r.csrf || '';
  S.tech = r.tech || {};
  $('techName').textContent = S.tech.name || S.tech.user || '';
  $('techInitial').textContent = initial(S.tech.name || S.tech.user);
  show($('viewLogin'), false);
  show($('who'), true);
  show($('viewDesk'), true);
  if (!S.session) showIdle();
  clearInterval(S.queueTimer);
  S.queueTimer = setInterval(refreshQueue, QUEUE_REFRESH_MS);
  refreshQueue().then(resumeOpenSession);
}

async function logout() {
  if (S.session && !S.over) {
    const ok = await BV.modal({
      title: '¿Salir de la consola?',
      text: 'La sesión con ' + (S.session.clientName || 'el cliente') + ' sigue abierta. Podrás retomarla al volver a entrar.',
      ok: 'Salir',
    });
    if (!ok) return;
    closeSession();
  }
  try {
    await BV.api('api/tech.php', { action: 'logout' });
  } catch (e) {
    // signed out locally in any case
  }
  sessionStorage.removeItem(OPEN_KEY);
  showLogin();
}

// Any call answered 401 means the sign-in is gone.
function signInLost(e) {
  if (e && e.status === 401 && S.tech) {
    BV.toast('Tu sesión de técnico expiró. Vuelve a entrar.', 'error');
    closeSession();
    showLogin();
    return true;
  }
  return false;
}

// ---- waiting line ----
async function refreshQueue() {
  if (!S.tech) return;
  try {
    const r = await BV.api('api/tech.php', { action: 'queue' });
    S.queue = Array.isArray(r.sessions) ? r.sessions : [];
    show($('queueErr'), false);
    renderQueue();
  } catch (e) {
    if (signInLost(e)) return;
    show($('queueErr'), true);
  }
}

function renderQueue() {
  const list = $('queue');
  const waiting = S.queue.filter((s) => s.status === 'waiting' && s.joined);
  $('queueCount').textContent = waiting.length === 1 ? '1 esperando' : waiting.length + ' esperando';
  list.textContent = '';
  const busy = !!(S.session && !S.over);
  for (const s of S.queue) {
    const li = document.createElement('li');
    li.dataset.id = String(s.id);
    const pos = document.createElement('span');
    pos.className = 'q-pos';
    const main = document.createElement('div');
    main.className = 'q-main';
    const name = document.createElement('div');
    name.className = 'q-name';
    const meta = document.createElement('div');
    meta.className = 'q-meta';
    main.append(name, meta);
    li.append(pos, main);
    const clientName = s.client && s.client.name;
    if (s.status === 'waiting' && s.joined) {
      pos.textContent = String(s.queue_pos || '·');
      name.textContent = clientName || 'Cliente';
      meta.textContent = 'Espera ' + ago(s.joined) + ' · ' + formatCode(s.code);
      meta.title = meta.textContent;
      const take = btn('Atender', 'btn sm', () => takeSession(s));
      take.disabled = busy;
      if (busy) take.title = 'Termina la sesión abierta para atender otra.';
      li.append(take);
    } else if (s.status === 'waiting') {
      pos.className = 'q-pos idle';
      pos.textContent = '–';
      name.textContent = formatCode(s.code);
      meta.textContent = 'Sin cliente aún · ' + ago(s.created);
      li.append(btn('Cancelar', 'btn ghost sm', () => cancelSession(s)));
    } else if (s.status === 'active') {
      pos.className = 'q-pos live';
      pos.textContent = '●';
      name.textContent = clientName || 'Cliente';
      meta.textContent = 'En curso · ' + formatCode(s.code);
      if (S.session && S.session.id === s.id && !S.over) {
        li.classList.add('current');
      } else {
        const open = btn('Abrir', 'btn sec sm', () => openSession(s));
        open.disabled = busy;
        li.append(open);
      }
    }
    list.appendChild(li);
  }
  show($('queueEmpty'), S.queue.length === 0);
}

async function createSession() {
  $('btnCreate').disabled = true;
  try {
    const r = await BV.api('api/tech.php', { action: 'create' });
    $('newCodeText').textContent = formatCode(r.code);
    $('newCodeText').dataset.code = String(r.code);
    show($('newCode'), true);
    refreshQueue();
  } catch (e) {
    if (!signInLost(e)) BV.toast(e.network ? 'Sin conexión con el servidor.' : e.message, 'error');
  } finally {
    $('btnCreate').disabled = false;
  }
}

async function copyCode() {
  const code = $('newCodeText').dataset.code || '';
  if (await BV.copy(code)) BV.toast('Código copiado.');
}

async function cancelSession(s) {
  try {
    await BV.api('api/tech.php', { action: 'cancel', id: s.id });
    if ($('newCodeText').dataset.code === String(s.code)) show($('newCode'), false);
  } catch (e) {
    if (!signInLost(e)) BV.toast(e.message, 'error');
  }
  refreshQueue();
}

async function takeSession(s) {
  try {
    const r = await BV.api('api/tech.php', { action: 'take', id: s.id });
    openSession(Object.assign({}, s, { status: 'active', started: r.started, client: r.client || s.client }));
  } catch (e) {
    if (!signInLost(e)) BV.toast(e.message, 'error');
  }
  refreshQueue();
}

function resumeOpenSession() {
  const id = sessionStorage.getItem(OPEN_KEY);
  if (!id || S.session) return;
  const s = S.queue.find((x) => String(x.id) === id && x.status === 'active');
  if (s) openSession(s);
  else sessionStorage.removeItem(OPEN_KEY);
}

// ---- the live session ----
function showIdle() {
  show($('idle'), true);
  show($('live'), false);
  show($('ended'), false);
}

function openSession(s) {
  if (S.session && !S.over) return;
  resetSessionView();
  S.session = { id: s.id, code: s.code, clientName: (s.client && s.client.name) || 'Cliente', started: s.started || 0 };
  S.over = false;
  S.firstPoll = true;
  sessionStorage.setItem(OPEN_KEY, String(s.id));
  $('clientName').textContent = S.session.clientName;
  $('clientInitial').textContent = initial(S.session.clientName);
  $('sessionMeta').textContent = 'Código ' + formatCode(s.code);
  show($('idle'), false);
  show($('ended'), false);
  show($('live'), true);
  setStatus('wait', 'Conectando con ' + S.session.clientName + '…');

  const room = new BVRoom({ sid: s.id, role: 'tech' });
  S.room = room;
  // Events of a room the console has let go (a late poll answer) change nothing.
  const mine = (fn) => (...args) => {
    if (S.room === room && S.session) fn(...args);
  };
  room
    .on('status', mine(onStatus))
    .on('poll', mine(onPoll))
    .on('message', mine(onMessage))
    .on('file', mine((f) => { if (f && f.id != null) S.files.set(f.id, f); }))
    .on('connected', mine(onConnected))
    .on('dc', mine((open) => { if (open) sayHi(); }))
    .on('track', mine(onTrack))
    .on('ctl', mine(onCtl))
    .on('net', mine(onNet))
    .on('rebuild', mine(onRebuild))
    .on('rtc', mine((state) => { if (state === 'failed' && !S.over) setStatus('wait', 'Reconectando…'); }))
    .on('offline', mine((off) => { if (off && !S.over) setStatus('bad', 'Sin conexión con el servidor. Reintentando…'); }))
    .on('fatal', mine((msg) => {
      BV.toast(msg, 'error');
      sessionOver('ended');
    }));
  room.start().catch((e) => console.warn('consola: la sala no arrancó', e));
  startMic(room);
  clearInterval(S.timer);
  S.timer = setInterval(tick, 1000);
  tick();
  renderQueue();
  updateControls();
}

function resetSessionView() {
  $('chatlog').textContent = '';
  $('chatInput').value = '';
  S.files = new Map();
  S.pendingLines = [];
  S.sharing = false;
  S.device = null;
  S.controlling = false;
  S.asking = false;
  clearTimeout(S.askTimer);
  S.remoteVideo = null;
  $('screen').srcObject = null;
  $('remoteAudio').srcObject = null;
  $('net').textContent = '';
  show($('net'), false);
  $('timer').textContent = '00:00';
  $('hint').textContent = '';
  if (S.marks) S.marks.apply({ t: 'clear' });
  setMode('point');
}

async function startMic(room) {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
  } catch (e) {
    BV.toast('No se pudo usar tu micrófono. El cliente no te escuchará.', 'error');
    $('btnMic').disabled = true;
    return;
  }
  const track = stream.getAudioTracks()[0];
  if (S.room !== room || S.over) {
    track.stop();
    return;
  }
  S.mic = track;
  $('btnMic').disabled = false;
  updateMicButton();
  BVMicMeter(track, $('micLevel'));
  room.setTrack('audio', track);
}

function toggleMic() {
  if (!S.mic) return;
  S.mic.enabled = !S.mic.enabled;
  updateMicButton();
}

function updateMicButton() {
  const muted = !!(S.mic && !S.mic.enabled);
  $('btnMic').textContent = muted ? 'Activar micrófono' : 'Silenciar';
  $('btnMic').classList.toggle('danger', muted);
}

function sayHi() {
  if (S.room && S.tech) S.room.ctl({ t: 'hi', name: S.tech.name || S.tech.user || '' });
}

function setStatus(kind, text) {
  const dot = $('dot');
  dot.className = 'dot' + (kind === 'ok' ? ' ok' : kind === 'bad' ? ' bad' : kind === 'off' ? ' off' : '');
  $('statusText').textContent = text;
}

function onStatus(status) {
  if (status === 'ended' || status === 'cancelled') sessionOver(status);
}

function onPoll(r) {
  if (typeof r.now === 'number' && r.now > 0) S.clockOffset = r.now - Date.now() / 1000;
  if (r.started) S.session.started = r.started;
  if (r.client && r.client.name && r.client.name !== S.session.clientName) {
    S.session.clientName = r.client.name;
    $('clientName').textContent = r.client.name;
    $('clientInitial').textContent = initial(r.client.name);
  }
  if (!S.room.connected && !S.over) {
    setStatus(r.peer_online ? 'wait' : 'off',
      r.peer_online ? 'Conectando con ' + S.session.clientName + '…' : S.session.clientName + ' no está en línea');
  }
  S.firstPoll = false;
}

function onConnected(up) {
  if (S.over) return;
  if (up) {
    setStatus('ok', 'En llamada');
    sayHi();
  } else {
    setStatus('wait', 'Conectando con ' + S.session.clientName + '…');
    show($('net'), false);
  }
}

// A new pairing means a new client page: it holds no control and announces its screen again.
function onRebuild() {
  if (S.controlling || S.asking) {
    if (S.controlling) BV.toast('La conexión con el cliente se reinició; pide el control de nuevo.');
    controlEnded();
  }
  S.sharing = false;
  S.remoteVideo = null;
  $('screen').srcObject = null;
  updateScreen();
}

function onNet(n) {
  const parts = [];
  if (n.rtt != null) parts.push(n.rtt + ' ms');
  parts.push(n.relay ? 'por relevo' : 'directa');
  $('net').textContent = parts.join(' · ');
  $('net').classList.toggle('warn', !!n.relay || (n.rtt != null && n.rtt > 250));
  show($('net'), true);
}

function tick() {
  if (!S.session) return;
  const st = S.session.started;
  $('timer').textContent = st ? BV.clock(nowServer() - st) : '00:00';
}

// Chat lines wait for the end of the poll answer that brought them: an upload's line comes before
// its file record in the same answer.
function onMessage(m) {
  S.pendingLines.push({ m, quiet: S.firstPoll });
  if (S.pendingLines.length === 1) queueMicrotask(flushLines);
}

function flushLines() {
  const lines = S.pendingLines;
  S.pendingLines = [];
  const log = $('chatlog');
  for (const { m, quiet } of lines) {
    const followed = log.scrollTop + log.clientHeight >= log.scrollHeight - 30;
    const el = BVChat.render(log, m, 'tech', S.files);
    const img = el.querySelector('img');
    if (img) {
      // The picture grows the line once loaded: keep a followed log at its end.
      img.addEventListener('load', () => { if (followed || m.sender === 'tech') log.scrollTop = log.scrollHeight; });
      img.addEventListener('click', () => window.open(img.dataset.full, '_blank', 'noopener'));
    }
    if (m.sender === 'client' && !quiet) BV.beep(760, 90);
  }
}

async function sendChat(e) {
  e.preventDefault();
  const input = $('chatInput');
  const body = input.value.trim();
  if (!body || !S.room || S.over) return;
  input.value = '';
  try {
    await S.room.api('message', { body });
  } catch (ex) {
    if (!input.value) input.value = body;
    BV.toast('No se pudo enviar el mensaje: ' + ex.message, 'error');
  }
}

async function sendFiles() {
  const input = $('fileInput');
  const files = [...input.files];
  input.value = '';
  if (!S.session || S.over) return;
  for (const f of files) {
    try {
      await BVUpload(S.session.id, 'tech', f, 'archivo', f.name);
    } catch (e) {
      BV.toast('No se pudo enviar «' + f.name + '»: ' + e.message, 'error');
    }
  }
}

// ---- the client's screen ----
function onTrack(track, stream) {
  if (track.kind === 'audio') {
    $('remoteAudio').srcObject = stream || new MediaStream([track]);
    $('remoteAudio').play().catch(() => {});
    return;
  }
  if (track.kind !== 'video') return;
  S.remoteVideo = track;
  const v = $('screen');
  v.srcObject = new MediaStream([track]);
  v.play().catch(() => {});
  track.addEventListener('mute', updateScreen);
  track.addEventListener('unmute', updateScreen);
  track.addEventListener('ended', updateScreen);
  updateScreen();
}

function hasPicture() {
  const v = $('screen');
  return !!(S.sharing && S.remoteVideo && S.remoteVideo.readyState === 'live' && !S.remoteVideo.muted && v.videoWidth && v.videoHeight);
}

function updateScreen() {
  const pic = hasPicture();
  show($('noScreen'), !pic);
  $('screen').style.visibility = pic ? 'visible' : 'hidden';
  layoutMarks();
  updateControls();
}

// Where the picture lies inside the video element (object-fit: contain letterboxes it).
function pictureRect() {
  const v = $('screen');
  const vw = v.videoWidth;
  const vh = v.videoHeight;
  if (!vw || !vh) return null;
  const r = v.getBoundingClientRect();
  const s = Math.min(r.width / vw, r.height / vh);
  const w = vw * s;
  const h = vh * s;
  return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
}

function layoutMarks() {
  const cv = $('marks');
  const pic = hasPicture() ? pictureRect() : null;
  if (!pic) {
    cv.style.display = 'none';
    return;
  }
  const st = $('stage').getBoundingClientRect();
  cv.style.display = 'block';
  cv.style.left = pic.left - st.left + 'px';
  cv.style.top = pic.top - st.top + 'px';
  cv.style.width = pic.width + 'px';
  cv.style.height = pic.height + 'px';
}

// Pointer position as fractions of the picture, or null outside it (unless clamped).
function fractionOf(e, clamp) {
  const pic = pictureRect();
  if (!pic || !pic.width || !pic.height) return null;
  let x = (e.clientX - pic.left) / pic.width;
  let y = (e.clientY - pic.top) / pic.height;
  if (clamp) {
    x = Math.min(1, Math.max(0, x));
    y = Math.min(1, Math.max(0, y));
  } else if (x < 0 || x > 1 || y < 0 || y > 1) {
    return null;
  }
  return { x: Math.round(x * 10000) / 10000, y: Math.round(y * 10000) / 10000 };
}

function ctl(msg, opts) {
  if (S.room && !S.over) S.room.ctl(msg, opts);
}

// ---- modes and controls ----
function setMode(mode) {
  if (mode === 'control' && !S.controlling) mode = 'point';
  if (S.mode === 'control' && mode !== 'control') releaseKeys();
  S.mode = mode;
  for (const b of document.querySelectorAll('.seg [data-mode]')) b.classList.toggle('on', b.dataset.mode === mode);
  const stage = $('stage');
  stage.classList.remove('mode-point', 'mode-draw', 'mode-control');
  stage.classList.add('mode-' + mode);
  stage.classList.toggle('controlling', mode === 'control');
  updateHint();
}

function updateHint() {
  const h = $('hint');
  if (S.mode === 'control') {
    h.textContent = 'Controlas el equipo: tu mouse, la rueda y el teclado llegan al cliente mientras el puntero esté sobre su pantalla.';
  } else if (S.mode === 'draw') {
    h.textContent = 'Arrastra para dibujar sobre la pantalla del cliente.';
  } else if (S.controlling) {
    h.textContent = 'Tienes el control. Elige «Controlar» para usar el mouse y el teclado del cliente.';
  } else {
    h.textContent = hasPicture() ? 'Haz clic o arrastra sobre la pantalla para señalar.' : '';
  }
}

function updateControls() {
  const live = !!(S.session && !S.over);
  $('btnShot').disabled = !live || !hasPicture();
  $('modeControl').disabled = !S.controlling;
  const b = $('btnControl');
  b.disabled = !live || S.asking;
  b.classList.toggle('danger', S.controlling);
  b.classList.toggle('sec', false);
  b.textContent = S.controlling ? 'Devolver control' : S.asking ? 'Esperando permiso…' : 'Pedir control';
  b.title = !S.controlling && !S.sharing ? 'El cliente debe compartir su pantalla para darte el control.' : '';
  updateHint();
}

function controlButton() {
  if (!S.room || S.over) return;
  if (S.controlling) {
    releaseKeys();
    ctl({ t: 'rc-release' });
    controlEnded();
    // Leave the button: a later Enter must not ask for control again by accident.
    $('stage').focus();
    BV.toast('Devolviste el control.');
    return;
  }
  S.asking = true;
  clearTimeout(S.askTimer);
  S.askTimer = setTimeout(() => {
    S.asking = false;
    updateControls();
  }, ASK_TIMEOUT_MS);
  ctl({ t: 'rc-request' });
  updateControls();
}

function controlEnded() {
  S.controlling = false;
  S.asking = false;
  clearTimeout(S.askTimer);
  if (press.pending) clearTimeout(press.pending.timer);
  press.pending = null;
  press.down.clear();
  if (S.mode === 'control') setMode('point');
  updateControls();
}

function onCtl(m) {
  if (!m || typeof m.t !== 'string') return;
  const who = S.session ? S.session.clientName : 'El cliente';
  switch (m.t) {
    case 'device':
      S.device = m;
      break;
    case 'screen':
      S.sharing = !!m.on;
      if (!S.sharing && S.marks) S.marks.apply({ t: 'clear' });
      updateScreen();
      break;
    case 'rc-granted':
      S.asking = false;
      clearTimeout(S.askTimer);
      S.controlling = true;
      setMode('control');
      updateControls();
      BV.toast(who + ' te dio el control de su equipo.');
      $('stage').focus();
      break;
    case 'rc-denied':
      S.asking = false;
      clearTimeout(S.askTimer);
      updateControls();
      BV.toast(m.why === 'sin pantalla' ? who + ' no está compartiendo su pantalla.' : who + ' no aceptó el control.');
      break;
    case 'rc-stopped':
      if (S.controlling) BV.toast('El control terminó.');
      controlEnded();
      break;
    default:
      break;
  }
}

// ---- marks over the picture ----
const stroke = { id: null, pts: [], timer: 0 };
const pointing = { on: false, last: 0 };

function sendStrokePoints() {
  stroke.timer = 0;
  if (!stroke.id || !stroke.pts.length) return;
  const msg = { t: 'stroke', id: stroke.id, c: S.color, w: 4, p: stroke.pts };
  stroke.pts = [];
  ctl(msg);
}

function addStrokePoint(f) {
  const p = [f.x, f.y];
  S.marks.apply({ t: 'stroke', id: stroke.id, c: S.color, w: 4, p: [p] });
  stroke.pts.push(p);
  if (!stroke.timer) stroke.timer = setTimeout(sendStrokePoints, STROKE_SEND_MS);
}

function pointAt(f, force) {
  const now = performance.now();
  if (!force && now - pointing.last < PTR_SEND_MS) return;
  pointing.last = now;
  const msg = { t: 'ptr', x: f.x, y: f.y, c: S.color };
  S.marks.apply(msg);
  ctl(msg, { lossy: true });
}

function clearMarks() {
  S.marks.apply({ t: 'clear' });
  ctl({ t: 'clear' });
}

// ---- remote input ----
const BUTTONS = ['left', 'middle', 'right'];
const press = { pending: null, wheel: 0, down: new Set(), over: false };
const held = new Set(); // modifiers pressed on the client
let modAlone = null; // a modifier pressed with nothing else since

function inControl() {
  return S.controlling && S.mode === 'control' && !S.over;
}

// Keys go to the client while the pointer is over its screen (or the screen has the focus), but
// never while the technician types in a field of the console.
function keysForClient(e) {
  if (!inControl()) return false;
  const t = e.target;
  if (t && t !== $('stage') && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return false;
  if (document.querySelector('.modal-bg')) return false;
  return press.over || document.activeElement === $('stage');
}

function sendDown() {
  const p = press.pending;
  if (!p) return;
  clearTimeout(p.timer);
  press.pending = null;
  ctl({ t: 'down', b: p.b });
}

function onPointerDown(e) {
  if (!hasPicture()) return;
  const stage = $('stage');
  if (inControl()) {
    const f = fractionOf(e, false);
    if (!f) return;
    e.preventDefault();
    stage.focus();
    try {
      stage.setPointerCapture(e.pointerId);
    } catch (err) {
      // capture is a nicety
    }
    sendDown();
    ctl({ t: 'move', x: f.x, y: f.y });
    const b = BUTTONS[e.button] || 'left';
    press.down.add(b);
    press.pending = { b, x: e.clientX, y: e.clientY, timer: setTimeout(sendDown, CLICK_HOLD_MS) };
    return;
  }
  if (e.button !== 0) return;
  const f = fractionOf(e, false);
  if (!f) return;
  e.preventDefault();
  try {
    stage.setPointerCapture(e.pointerId);
  } catch (err) {
    // capture is a nicety
  }
  if (S.mode === 'draw') {
    stroke.id = 's' + Date.now().toString(36) + Math.random().toString(36).slice(2, 6);
    stroke.pts = [];
    addStrokePoint(f);
  } else {
    pointing.on = true;
    pointAt(f, true);
  }
}

function onPointerMove(e) {
  if (inControl()) {
    const p = press.pending;
    if (p && Math.hypot(e.clientX - p.x, e.clientY - p.y) > CLICK_SLOP_PX) sendDown();
    const f = fractionOf(e, true);
    if (f) ctl({ t: 'move', x: f.x, y: f.y }, { lossy: true });
    return;
  }
  if (S.mode === 'draw' && stroke.id) {
    const f = fractionOf(e, true);
    if (f) addStrokePoint(f);
  } else if (pointing.on) {
    const f = fractionOf(e, true);
    if (f) pointAt(f, false);
  }
}

function onPointerUp(e) {
  if (inControl()) {
    const b = BUTTONS[e.button] || 'left';
    if (!press.down.delete(b)) return; // pressed outside the picture
    const p = press.pending;
    if (p && p.b === b) {
      clearTimeout(p.timer);
      press.pending = null;
      ctl({ t: 'click', b });
    } else {
      sendDown();
      ctl({ t: 'up', b });
    }
    return;
  }
  if (stroke.id) {
    clearTimeout(stroke.timer);
    sendStrokePoints();
    stroke.id = null;
  }
  pointing.on = false;
}

function onWheel(e) {
  if (!inControl() || !fractionOf(e, false)) return;
  e.preventDefault();
  const lines = e.deltaMode === 1 ? e.deltaY : e.deltaMode === 2 ? e.deltaY * 10 : e.deltaY / WHEEL_PX_PER_LINE;
  press.wheel += lines;
  const whole = Math.trunc(press.wheel);
  if (!whole) return;
  press.wheel -= whole;
  ctl({ t: 'wheel', amount: whole });
}

// Modifiers reach the client only when a key needs them, and are let go before plain text, so
// typed characters never arrive shifted twice.
function syncModifiers(e) {
  const want = { Control: e.ctrlKey, Shift: e.shiftKey, Alt: e.altKey, Meta: e.metaKey };
  for (const k of MODIFIERS) {
    if (want[k] && !held.has(k)) {
      held.add(k);
      ctl({ t: 'keydown', k });
    } else if (!want[k] && held.has(k)) {
      held.delete(k);
      ctl({ t: 'keyup', k });
    }
  }
}

function releaseKeys() {
  for (const k of [...held]) ctl({ t: 'keyup', k });
  held.clear();
  modAlone = null;
}

function onKeyDown(e) {
  if (!keysForClient(e) || e.isComposing) return;
  const k = e.key;
  if (MODIFIERS.includes(k)) {
    e.preventDefault();
    if (!e.repeat) modAlone = k;
    return;
  }
  modAlone = null;
  const altGraph = e.getModifierState && e.getModifierState('AltGraph');
  const combo = !altGraph && (e.ctrlKey || e.altKey || e.metaKey);
  if (NAMED_KEYS.has(k)) {
    e.preventDefault();
    syncModifiers(e);
    ctl({ t: 'key', k });
  } else if ([...k].length === 1) {
    e.preventDefault();
    if (combo) {
      syncModifiers(e);
      ctl({ t: 'key', k: k === ' ' ? 'Space' : k });
    } else {
      releaseKeys();
      ctl({ t: 'text', text: k });
    }
  }
}

function onKeyUp(e) {
  if (!keysForClient(e)) return;
  const k = e.key;
  if (!MODIFIERS.includes(k)) return;
  e.preventDefault();
  if (held.has(k)) {
    held.delete(k);
    ctl({ t: 'keyup', k });
  } else if (modAlone === k) {
    ctl({ t: 'key', k });
  }
  modAlone = null;
}

function onPaste(e) {
  if (!keysForClient(e)) return;
  const text = e.clipboardData && e.clipboardData.getData('text/plain');
  if (!text) return;
  e.preventDefault();
  releaseKeys();
  ctl({ t: 'text', text });
}

// ---- still of the client's screen ----
function takeShot() {
  const v = $('screen');
  if (!hasPicture() || !S.session) return;
  const cv = document.createElement('canvas');
  cv.width = v.videoWidth;
  cv.height = v.videoHeight;
  cv.getContext('2d').drawImage(v, 0, 0, cv.width, cv.height);
  const sid = S.session.id;
  const room = S.room;
  BVAnnotator.open(cv.toDataURL('image/png'), {
    title: 'Marcar captura',
    note: true,
    sendLabel: 'Enviar al cliente',
    onSend: async (blob, note) => {
      await BVUpload(sid, 'tech', blob, 'captura');
      if (note) await room.api('message', { body: note });
      BV.toast('Captura enviada al chat.');
    },
  });
}

// ---- ending ----
async function endSession() {
  if (!S.session || S.over) return;
  const ok = await BV.modal({
    title: '¿Terminar la sesión?',
    text: 'Se cortará la llamada con ' + S.session.clientName + ' y la sesión quedará cerrada.',
    ok: 'Terminar',
    danger: true,
  });
  if (!ok || !S.session || S.over) return;
  const room = S.room;
  $('btnEnd').disabled = true;
  try {
    if (S.controlling) {
      releaseKeys();
      ctl({ t: 'rc-release' });
    }
    await room.reportUsage(true).catch(() => {});
    await BV.api('api/tech.php', { action: 'end', id: S.session.id });
    sessionOver('ended');
  } catch (e) {
    if (!signInLost(e)) BV.toast(e.message, 'error');
  } finally {
    $('btnEnd').disabled = false;
  }
}

// The session is over on the server: report the usage, stop everything, show the summary.
function sessionOver(status) {
  if (!S.session || S.over) return;
  S.over = true;
  const room = S.room;
  if (room) room.reportUsage(true).finally(() => room.stop());
  stopMedia();
  const started = S.session.started;
  $('endedTitle').textContent = status === 'cancelled' ? 'La sesión se canceló' : 'La sesión terminó';
  $('endedText').textContent = S.session.clientName + (started ? ' · duración ' + BV.clock(nowServer() - started) : '');
  show($('live'), false);
  show($('ended'), true);
  sessionStorage.removeItem(OPEN_KEY);
  refreshQueue();
}

// Leaves the session without ending it (sign-out, lost sign-in); it can be opened again.
function closeSession() {
  if (!S.session) return;
  if (S.room && !S.over) {
    const room = S.room;
    room.reportUsage(false).finally(() => room.stop());
  }
  S.over = true;
  stopMedia();
  S.session = null;
  S.room = null;
  showIdle();
}

function stopMedia() {
  clearInterval(S.timer);
  releaseKeys();
  controlEnded();
  if (S.mic) S.mic.stop();
  S.mic = null;
  $('micLevel').style.width = '0%';
  $('screen').srcObject = null;
  $('remoteAudio').srcObject = null;
  S.remoteVideo = null;
  S.sharing = false;
  updateScreen();
}

function backToQueue() {
  S.session = null;
  S.room = null;
  showIdle();
  renderQueue();
}

// ---- wiring ----
function bindUi() {
  $('loginForm').addEventListener('submit', login);
  $('btnLogout').addEventListener('click', logout);
  $('btnCreate').addEventListener('click', createSession);
  $('btnCopy').addEventListener('click', copyCode);
  $('chatForm').addEventListener('submit', sendChat);
  $('btnAttach').addEventListener('click', () => $('fileInput').click());
  $('fileInput').addEventListener('change', sendFiles);
  $('btnMic').addEventListener('click', toggleMic);
  $('btnControl').addEventListener('click', controlButton);
  $('btnShot').addEventListener('click', takeShot);
  $('btnEnd').addEventListener('click', endSession);
  $('btnBack').addEventListener('click', backToQueue);
  $('btnClearMarks').addEventListener('click', clearMarks);
  for (const b of document.querySelectorAll('.seg [data-mode]')) {
    b.addEventListener('click', () => {
      setMode(b.dataset.mode);
      if (b.dataset.mode === 'control') $('stage').focus();
    });
  }

  const colors = $('markColors');
  for (const c of MARK_COLORS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.style.background = c;
    b.dataset.c = c;
    b.setAttribute('aria-label', 'Color');
    b.classList.toggle('on', c === S.color);
    b.addEventListener('click', () => {
      S.color = c;
      for (const x of colors.children) x.classList.toggle('on', x === b);
    });
    colors.appendChild(b);
  }

  S.marks = new BVMarks($('marks'));
  const stage = $('stage');
  stage.addEventListener('pointerdown', onPointerDown);
  stage.addEventListener('pointermove', onPointerMove);
  stage.addEventListener('pointerup', onPointerUp);
  stage.addEventListener('pointercancel', onPointerUp);
  stage.addEventListener('wheel', onWheel, { passive: false });
  stage.addEventListener('contextmenu', (e) => { if (inControl()) e.preventDefault(); });
  stage.addEventListener('pointerenter', () => { press.over = true; });
  stage.addEventListener('pointerleave', () => { press.over = false; });
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  document.addEventListener('paste', onPaste);
  window.addEventListener('blur', releaseKeys);
  const v = $('screen');
  v.addEventListener('loadedmetadata', updateScreen);
  v.addEventListener('resize', updateScreen);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(layoutMarks).observe(stage);

  window.addEventListener('pagehide', () => {
    if (S.room && !S.over) S.room.reportUsage(false);
  });
}

boot();
