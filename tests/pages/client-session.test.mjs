// The session screen of the real client page, piece by piece: the status line, chat lines, the
// microphone button, the timer on the server's clock and the conversion of the technician's input.
/* global controlling, inBuf, mic, micOn, onCtl, onMessage, paint, setPageState -- the client page's own names and the fixture's setter */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newSession } from '../harness/server.mjs';
import { sessionStack } from './fixtures/pages.mjs';
import { AMBER, GREEN, openClientPage, textOf, waitInPage } from './fixtures/client.mjs';

const stack = sessionStack();


test('the status line and the two buttons follow the session state', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  // Before a session there is no room and nothing is drawn.
  assert.equal(await page.evaluate(() => { paint(); return document.getElementById('statusText').textContent; }), 'Conectando…');

  const rows = [
    { st: 'waiting', queue: 3, online: true, conn: false, text: 'Estás en la fila (lugar 3).', dot: AMBER },
    { st: 'waiting', queue: 0, online: true, conn: false, text: 'Un técnico te atenderá en un momento.', dot: AMBER },
    { st: 'waiting', queue: undefined, online: false, conn: false, text: 'Un técnico te atenderá en un momento.', dot: AMBER },
    { st: null, queue: 0, online: undefined, conn: false, text: 'Esperando a tu técnico…', dot: AMBER },
    { st: 'active', queue: 0, online: false, conn: false, text: 'Esperando a tu técnico…', dot: AMBER },
    { st: 'active', queue: 0, online: true, conn: false, text: 'Conectando la llamada con tu técnico…', dot: AMBER },
    { st: 'active', queue: 0, online: true, conn: false, name: 'Luis', text: 'Conectando la llamada con Luis…', dot: AMBER },
    { st: 'active', queue: 0, online: true, conn: true, name: 'Luis', text: 'En llamada con Luis', dot: GREEN },
    { st: 'active', queue: 0, online: true, conn: true, share: true, text: 'En llamada con tu técnico · está viendo tu pantalla', dot: GREEN },
    { st: 'active', queue: 0, online: true, conn: true, name: '<b>Eva</b>', share: true, text: 'En llamada con <b>Eva</b> · está viendo tu pantalla', dot: GREEN },
  ];
  for (const r of rows) {
    const got = await page.evaluate((row) => {
      setPageState({ room: { status: row.st, connected: row.conn }, queuePos: row.queue, techOnline: row.online,
        techName: row.name || '', screen: row.share ? { fake: true } : null });
      paint();
      const share = document.getElementById('btnShare');
      return {
        text: document.getElementById('statusText').textContent,
        markup: document.getElementById('statusText').children.length,
        dot: getComputedStyle(document.querySelector('#status .dot')).backgroundColor,
        share: [share.textContent, share.classList.contains('danger')],
      };
    }, r);
    assert.deepEqual(got, {
      text: r.text, markup: 0, dot: r.dot,
      share: r.share ? ['Dejar de compartir', true] : ['Compartir mi pantalla', false],
    }, JSON.stringify(r));
  }
  // A "hi" with a name redraws at once.
  const hi = await page.evaluate(() => {
    setPageState({ room: { status: 'active', connected: false }, techOnline: true, techName: '', screen: null });
    paint();
    const before = document.getElementById('statusText').textContent;
    onCtl({ t: 'hi', name: 'Marta' });
    const after = document.getElementById('statusText').textContent;
    onCtl({ t: 'hi', name: '' });
    return [before, after, document.getElementById('statusText').textContent];
  });
  assert.deepEqual(hi, ['Conectando la llamada con tu técnico…', 'Conectando la llamada con Marta…', 'Conectando la llamada con Marta…']);
});

test('chat lines: labels and classes per sender, text never markup, the last-message box and its tone', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  await page.evaluate(() => {
    window.beeps = [];
    BV.beep = (f, ms) => window.beeps.push([f, ms]);
  });
  const rows = [
    { m: { sender: 'tech', author: 'Luis', body: 'Hola' }, text: 'Luis: Hola', cls: 'ln tech', box: ['Luis dice:', 'Hola'], beep: true },
    { m: { sender: 'tech', body: 'Sin nombre' }, text: 'Técnico: Sin nombre', cls: 'ln tech', box: ['Tu técnico dice:', 'Sin nombre'], beep: true },
    { m: { sender: 'client', author: 'Ana', body: 'Yo' }, text: 'Tú: Yo', cls: 'ln client', box: ['Tu técnico dice:', 'Sin nombre'], beep: false },
    { m: { sender: 'system', body: 'El técnico se unió' }, text: 'El técnico se unió', cls: 'ln system', box: ['Tu técnico dice:', 'Sin nombre'], beep: false },
    { m: { sender: 'tech', author: '<img src=x onerror="window.owned=1">', body: '<b>negrita</b> & <script>window.owned=2</script>' },
      text: '<img src=x onerror="window.owned=1">: <b>negrita</b> & <script>window.owned=2</script>', cls: 'ln tech',
      box: ['<img src=x onerror="window.owned=1"> dice:', '<b>negrita</b> & <script>window.owned=2</script>'], beep: true },
  ];
  assert.equal(await page.evaluate(() => document.getElementById('lastBox').hidden), true);
  for (const r of rows) {
    const got = await page.evaluate((m) => {
      const n = window.beeps.length;
      onMessage(m);
      const line = document.getElementById('chatLog').lastElementChild;
      return {
        text: line.textContent, cls: line.className, elements: line.children.length,
        box: [document.getElementById('lastWho').textContent, document.getElementById('lastBody').textContent],
        boxShown: !document.getElementById('lastBox').hidden,
        beep: window.beeps.length > n ? window.beeps.at(-1) : null,
      };
    }, r.m);
    assert.deepEqual(got, { text: r.text, cls: r.cls, elements: 0, box: r.box, boxShown: true, beep: r.beep ? [760, 90] : null },
      JSON.stringify(r.m));
  }
  await new Promise((res) => setTimeout(res, 200));
  assert.equal(await page.evaluate(() => window.owned), undefined, 'nothing from a message ran');
});

test('the chat log follows new lines only when within 30 pixels of its end', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  await page.evaluate(() => {
    BV.beep = () => {};
    document.getElementById('panelSession').hidden = false;
    for (let i = 0; i < 30; i += 1) onMessage({ sender: 'system', body: 'línea ' + i });
  });
  const cases = [
    { up: 0, follows: true },
    { up: 30, follows: true },
    { up: 31, follows: false },
    { up: 200, follows: false },
  ];
  for (const c of cases) {
    const got = await page.evaluate((up) => {
      const log = document.getElementById('chatLog');
      log.scrollTop = log.scrollHeight - log.clientHeight - up;
      const before = log.scrollTop;
      onMessage({ sender: 'tech', author: 'Luis', body: 'otra palabra más' });
      return { before, after: log.scrollTop, bottom: log.scrollHeight - log.clientHeight };
    }, c.up);
    if (c.follows) assert.equal(got.after, got.bottom, JSON.stringify({ c, got }));
    else assert.equal(got.after, got.before, JSON.stringify({ c, got }));
  }
  // A very long word wraps inside the log instead of widening it.
  const widths = await page.evaluate(() => {
    const log = document.getElementById('chatLog');
    onMessage({ sender: 'tech', body: 'x'.repeat(400) });
    return [log.scrollWidth, log.clientWidth, log.lastElementChild.getBoundingClientRect().width];
  });
  assert.ok(widths[0] <= widths[1] && widths[2] <= widths[1], JSON.stringify(widths));
});

test('the microphone button through its states, a failed capture included', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  await page.evaluate(() => {
    setPageState({ room: { status: 'active', connected: true, setTrack: async () => {} }, techOnline: true });
    document.getElementById('panelJoin').hidden = true;
    document.getElementById('panelSession').hidden = false;
    window.gum = 0;
    window.failNext = 0;
    const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      window.gum += 1;
      window.lastConstraints = c;
      await new Promise((r) => setTimeout(r, 150));
      if (window.failNext > 0) {
        window.failNext -= 1;
        throw new DOMException('no hay micrófono', 'NotFoundError');
      }
      return real(c);
    };
    paint();
  });
  const state = () => page.evaluate(() => {
    const b = document.getElementById('btnMic');
    return { text: b.textContent, danger: b.classList.contains('danger'), track: mic ? mic.enabled : null, micOn,
      toasts: [...document.querySelectorAll('.toast')].map((x) => x.textContent) };
  });
  const LIVE = 'Micrófono activo · tocar para silenciar';
  const MUTED = 'Silenciado · tocar para hablar';
  const FAIL = 'No se pudo usar el micrófono. Puedes escribir por el chat.';

  assert.deepEqual(await state(), { text: LIVE, danger: false, track: null, micOn: true, toasts: [] });
  // A press captures it live; a second press while the first is unanswered is ignored.
  await page.click('#btnMic');
  await page.click('#btnMic');
  await waitInPage(page, () => mic !== null, undefined, { what: 'microphone captured' });
  assert.deepEqual(await state(), { text: LIVE, danger: false, track: true, micOn: true, toasts: [] });
  assert.equal(await page.evaluate(() => window.gum), 1);
  assert.deepEqual(await page.evaluate(() => window.lastConstraints.audio),
    { echoCancellation: true, noiseSuppression: true, autoGainControl: true });
  await page.click('#btnMic');
  assert.deepEqual(await state(), { text: MUTED, danger: true, track: false, micOn: false, toasts: [] });
  await page.click('#btnMic');
  assert.deepEqual(await state(), { text: LIVE, danger: false, track: true, micOn: true, toasts: [] });
  assert.equal(await page.evaluate(() => mic.readyState), 'live', 'muting never stops the track');

  // Start again without a track, with a capture that fails.
  await page.evaluate(() => { mic.stop(); setPageState({ mic: null, micOn: true }); window.failNext = 1; });
  await page.click('#btnMic');
  await waitInPage(page, () => document.querySelector('.toast'), undefined, { what: 'failure toast' });
  assert.deepEqual(await state(), { text: MUTED, danger: true, track: null, micOn: false, toasts: [FAIL] });
  // The next press tries again and captures muted; the one after unmutes.
  await page.click('#btnMic');
  await waitInPage(page, () => mic !== null, undefined, { what: 'second capture' });
  assert.deepEqual((({ toasts, ...rest }) => rest)(await state()), { text: MUTED, danger: true, track: false, micOn: false });
  await page.click('#btnMic');
  assert.deepEqual((({ toasts, ...rest }) => rest)(await state()), { text: LIVE, danger: false, track: true, micOn: true });
});

test('the timer counts on the server\'s clock, whatever the local clock says, and stops at the end', async (t) => {
  const s = await newSession(stack.server);
  const saved = JSON.stringify({ id: s.client.id, token: s.client.token, code: s.client.code, company: s.client.company, name: s.client.name });
  const { page } = await openClientPage(t, stack, {
    server: stack.server.url,
    storage: { bv_sess: saved },
    async beforeLoad(p) {
      // The local clock is 7 minutes fast.
      await p.addInitScript(() => {
        const realNow = Date.now;
        Date.now = () => realNow() + 7 * 60 * 1000;
      });
      // The server's answers say the session started 100 s before the answer's own time.
      await p.route('**/api/rtc.php', async (route) => {
        const body = route.request().postDataJSON();
        if (body?.action !== 'poll') return route.continue();
        const res = await route.fetch();
        const j = await res.json();
        if (j.now) j.started = j.now - 100;
        return route.fulfill({ response: res, json: j });
      });
    },
  });
  assert.equal(await page.evaluate(() => document.getElementById('timer').hidden), true, 'hidden before a start time is known');
  const shown = await waitInPage(page, () => !document.getElementById('timer').hidden && document.getElementById('timer').textContent,
    undefined, { what: 'timer shown' });
  assert.match(shown, /^01:4\d$/);
  assert.ok(shown >= '01:40' && shown <= '01:45', shown);

  await s.tech.end(s.id);
  await waitInPage(page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'end panel' });
  const last = await textOf(page, 'timer');
  await new Promise((r) => setTimeout(r, 2200));
  assert.equal(await textOf(page, 'timer'), last, 'the timer keeps its last value');
  assert.equal(await page.evaluate(() => document.getElementById('timer').hidden), false);
});

test('input messages become input events: scaling, rounding, defaults, order, one call per frame', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  const relay = (w, h, msgs) => page.evaluate(async ([sw, sh, list]) => {
    setPageState({ controlling: true, screenW: sw, screenH: sh });
    window.__bridgeCalls.length = 0;
    for (const m of list) onCtl(m);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return window.__bridgeCalls;
  }, [w, h, msgs]);

  const rows = [
    [2560, 1440, { t: 'move', x: 0.5, y: 0.25 }, { t: 'move', x: 1280, y: 360 }],
    [2560, 1440, { t: 'move', x: 0.5 }, { t: 'move', x: 1280, y: 0 }],
    [1024, 768, { t: 'move', x: 640.5 / 1024, y: -0.5 / 768 }, { t: 'move', x: 641, y: 0 }],
    [1024, 768, { t: 'move', x: 1.5, y: -0.25 }, { t: 'move', x: 1536, y: -192 }],
    [1024, 768, { t: 'move', x: null, y: 'nada' }, { t: 'move', x: 0, y: 0 }],
    [1024, 768, { t: 'move', x: false, y: '' }, { t: 'move', x: 0, y: 0 }],
    [1920, 1080, { t: 'click' }, { t: 'click', b: 'left' }],
    [1920, 1080, { t: 'down', b: 'right', x: 0.3 }, { t: 'down', b: 'right' }],
    [1920, 1080, { t: 'up', b: '' }, { t: 'up', b: 'left' }],
    [1920, 1080, { t: 'wheel', amount: -3 }, { t: 'wheel', amount: -3 }],
    [1920, 1080, { t: 'wheel' }, { t: 'wheel', amount: 0 }],
    [1920, 1080, { t: 'text', text: 'Hola ñ\n' }, { t: 'text', text: 'Hola ñ\n' }],
    [1920, 1080, { t: 'text' }, { t: 'text', text: '' }],
    [1920, 1080, { t: 'key', k: 'Enter' }, { t: 'key', k: 'Enter' }],
    [1920, 1080, { t: 'key' }, { t: 'key', k: '' }],
    [1920, 1080, { t: 'keydown', k: 'Shift', extra: 1 }, { t: 'keydown', k: 'Shift' }],
    [1920, 1080, { t: 'keyup', k: null }, { t: 'keyup', k: '' }],
  ];
  for (const [w, h, msg, ev] of rows) {
    const calls = await relay(w, h, [msg]);
    assert.deepEqual(calls, [{ command: 'rc_apply', args: { events: [ev] } }], JSON.stringify(msg));
    // Fields keep the order of the record.
    assert.deepEqual(Object.keys(calls[0].args.events[0]), Object.keys(ev));
  }

  // Many messages in one frame: one call, in arrival order; non-input messages are not relayed.
  const many = [];
  for (let i = 0; i < 200; i += 1) many.push({ t: 'move', x: i / 1000, y: 0.5 });
  many.push({ t: 'click', b: 'left' }, { t: 'pointer', x: 0.1, y: 0.1 }, { t: 'text', text: 'fin' });
  const calls = await relay(1000, 1000, many);
  assert.equal(calls.length, 1);
  const evs = calls[0].args.events;
  assert.equal(evs.length, 202);
  assert.deepEqual(evs.slice(0, 3), [{ t: 'move', x: 0, y: 500 }, { t: 'move', x: 1, y: 500 }, { t: 'move', x: 2, y: 500 }]);
  assert.deepEqual(evs.slice(-2), [{ t: 'click', b: 'left' }, { t: 'text', text: 'fin' }]);

  // Not controlling: nothing reaches the native side; neither does input pending when control stops.
  const none = await page.evaluate(async () => {
    window.__bridgeCalls.length = 0;
    setPageState({ controlling: false });
    onCtl({ t: 'move', x: 0.5, y: 0.5 });
    setPageState({ controlling: true });
    onCtl({ t: 'move', x: 0.1, y: 0.1 });
    window.__bridgeEmit('rc-stopped', null);
    onCtl({ t: 'click' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [window.__bridgeCalls, controlling, inBuf.length];
  });
  assert.deepEqual(none, [[], false, 0]);
});

test('screen sharing: a cancelled picker shows nothing, another failure a notice, a second press is ignored', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  await page.evaluate(() => {
    setPageState({ room: { status: 'active', connected: true, setTrack: async () => {}, ctl: () => {} }, techOnline: true });
    document.getElementById('panelJoin').hidden = true;
    document.getElementById('panelSession').hidden = false;
    window.asked = 0;
    window.answer = null;
    navigator.mediaDevices.getDisplayMedia = (c) => {
      window.asked += 1;
      window.constraints = c;
      return new Promise((resolve, reject) => { window.answer = { resolve, reject }; });
    };
    paint();
  });
  const look = () => page.evaluate(() => {
    const b = document.getElementById('btnShare');
    return [b.textContent, b.classList.contains('danger'), [...document.querySelectorAll('.toast')].map((x) => x.textContent)];
  });
  const answer = (how) => page.evaluate((h) => {
    window.answer[h.ok ? 'resolve' : 'reject'](h.ok ? null : new DOMException('no', h.name));
  }, how);

  // The picker is open: a second press asks nothing more. Then the person cancels it.
  await page.click('#btnShare');
  await page.click('#btnShare');
  assert.equal(await page.evaluate(() => window.asked), 1);
  assert.deepEqual(await page.evaluate(() => window.constraints), { video: { frameRate: { ideal: 15, max: 30 } }, audio: false });
  await answer({ name: 'NotAllowedError' });
  await page.waitForTimeout(200);
  assert.deepEqual(await look(), ['Compartir mi pantalla', false, []]);

  // Any other failure tells the person.
  await page.click('#btnShare');
  assert.equal(await page.evaluate(() => window.asked), 2);
  await answer({ name: 'NotReadableError' });
  await waitInPage(page, () => document.querySelector('.toast'), undefined, { what: 'a notice' });
  assert.deepEqual(await look(), ['Compartir mi pantalla', false, ['No se pudo compartir la pantalla.']]);
  assert.equal(await page.evaluate(() => screen), null);
});

test('input keeps flowing while the page gets no display frames (window hidden)', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  const got = await page.evaluate(async () => {
    setPageState({ controlling: true, screenW: 100, screenH: 100 });
    // A hidden window: no display frames at all.
    window.requestAnimationFrame = () => 777;
    window.cancelAnimationFrame = () => {};
    let hidden = true;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    window.__bridgeCalls.length = 0;
    onCtl({ t: 'move', x: 0.1, y: 0.1 });
    await new Promise((r) => setTimeout(r, 200));
    const whileHidden = window.__bridgeCalls.map((c) => c.args.events);
    // Visible when the input comes, hidden before its frame: the timer takes over.
    hidden = false;
    window.__bridgeCalls.length = 0;
    onCtl({ t: 'move', x: 0.2, y: 0.2 });
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    await new Promise((r) => setTimeout(r, 200));
    return [whileHidden, window.__bridgeCalls.map((c) => c.args.events)];
  });
  assert.deepEqual(got, [[[{ t: 'move', x: 10, y: 10 }]], [[{ t: 'move', x: 20, y: 20 }]]]);
});
