// The technician console against a client room (rtc.js and the recorder, in a second page) over the
// reference server: sign-in, the waiting line, a whole session with voice, chat, the shared screen,
// control input, marks, an annotated capture, and the end with its usage report.
/* global events, eventsOf, makeRoom, micTrack, room -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { joinClient } from '../harness/server.mjs';
import { openPage } from '../harness/browser.mjs';
import { sessionStack, trackRequests, waitInPage } from './fixtures/pages.mjs';
import { openConsole, signIn, queueShown, queueAction, videoPoint, waitPicture } from './fixtures/console-driver.mjs';

const stack = sessionStack();

// A client stand-in: a real room with the client's role that shares a 4:3 picture (letterboxed in
// the console), answers "rc-request" with "rc-granted", and records every control message.
async function clientRoom(t, session) {
  const page = await openPage(stack.browser, null);
  t.after(() => page.context().close().catch(() => {}));
  await page.addInitScript((v) => localStorage.setItem('bv_server', v), stack.server.url);
  await page.goto(stack.web.url + 'client-rec.html');
  await page.evaluate(async ([sid, auth]) => {
    AUTH = auth;
    makeRoom(sid, 'client');
    room.on('ctl', (m) => { if (m.t === 'rc-request') room.ctl({ t: 'rc-granted' }); });
    room.on('connected', (up) => {
      if (up) {
        room.ctl({ t: 'device', d: 'desktop', app: true, control: true });
        room.ctl({ t: 'screen', on: !!room.tracks.video });
      }
    });
    await room.setTrack('audio', await micTrack());
    room.start();
  }, [session.id, session.auth]);
  return page;
}

const ctlSeen = (page, from = 0) => page.evaluate((n) => eventsOf('ctl').slice(n).map((e) => e.args[0]), from);
const ctlCount = (page) => page.evaluate(() => eventsOf('ctl').length);
async function ctlAfter(page, mark, pred, what) {
  try {
    return await waitInPage(page, ([n, src]) => {
      const f = (0, eval)(src);
      const got = eventsOf('ctl').slice(n).map((e) => e.args[0]);
      return f(got) && got;
    }, [mark, pred.toString()], { what });
  } catch (e) {
    e.message += '\n--- control messages seen ---\n' + JSON.stringify(await ctlSeen(page, mark));
    throw e;
  }
}

test('sign-in: wrong password, then in; sign-out and back in keep the console usable', async (t) => {
  const acct = await stack.server.addTech({ name: 'Marta López' });
  const page = await openConsole(t, stack.browser, stack.server);
  assert.equal(await page.isVisible('#viewLogin'), true);
  await page.fill('#user', acct.user);
  await page.fill('#password', 'no-es-la-clave');
  await page.click('#btnLogin');
  await waitInPage(page, () => !document.getElementById('loginErr').hidden, undefined, { what: 'sign-in error' });
  assert.equal(await page.textContent('#loginErr'), 'Usuario o contraseña incorrectos.');
  assert.equal(await page.inputValue('#password'), '', 'the password field is emptied');

  await signIn(page, acct.user, acct.password);
  assert.equal(await page.textContent('#techName'), 'Marta López');
  // A reload keeps the sign-in (the cookie) and gets the anti-forgery value again.
  await page.reload();
  await waitInPage(page, () => !document.getElementById('viewDesk').hidden, undefined, { what: 'still signed in' });
  await page.click('#btnCreate');
  await waitInPage(page, () => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('newCodeText').textContent), undefined, { what: 'code' });

  await page.click('#btnLogout');
  await waitInPage(page, () => !document.getElementById('viewLogin').hidden, undefined, { what: 'signed out' });
  await page.reload();
  await waitInPage(page, () => !document.getElementById('viewLogin').hidden, undefined, { what: 'still signed out after reload' });
});

test('waiting line: created sessions, clients in join order with their names as text, cancel', async (t) => {
  const acct = await stack.server.addTech({ name: 'Luis' });
  const page = await openConsole(t, stack.browser, stack.server);
  await signIn(page, acct.user, acct.password);
  const codes = [];
  for (let i = 0; i < 3; i++) {
    await page.click('#btnCreate');
    const code = await waitInPage(page, (prev) => {
      const c = document.getElementById('newCodeText').dataset.code;
      return c && !prev.includes(c) && c;
    }, codes, { what: 'new code' });
    codes.push(code);
  }
  const tech = await stack.server.techLogin(acct.user, acct.password);
  const ids = (await tech.queue()).sessions.map((s) => s.id);
  await joinClient(stack.server, codes[1], '<img src=x onerror="window.pwned=1">Beto');
  await joinClient(stack.server, codes[0], 'Carla');
  const shown = await waitInPage(page, () => document.getElementById('queueCount').textContent === '2 esperando'
    && [...document.querySelectorAll('#queue .q-name')].map((e) => e.textContent), undefined, { what: 'queue refreshed' });
  assert.equal(shown[0], '<img src=x onerror="window.pwned=1">Beto', 'first to join, first in line; the name is text');
  assert.equal(shown[1], 'Carla');
  assert.equal(shown[2], codes[2].replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3'));
  const q = await queueShown(page);
  assert.deepEqual(q.map((e) => e.buttons), [['Atender'], ['Atender'], ['Cancelar']]);
  assert.equal(q[0].markup, 0);
  assert.equal(await page.evaluate(() => !!window.pwned), false);
  assert.match(await page.textContent('#queueCount'), /^2 esperando$/);

  await queueAction(page, ids[2], 'Cancelar');
  await waitInPage(page, () => document.querySelectorAll('#queue li').length === 2, undefined, { what: 'cancelled one gone' });
  assert.equal((await tech.queue()).sessions.find((s) => s.id === ids[2]), undefined);
});

test('a whole session: take, talk, chat, screen, control input, marks, capture, end', async (t) => {
  const acct = await stack.server.addTech({ name: 'Marta' });
  const k = await openConsole(t, stack.browser, stack.server);
  const kReqs = trackRequests(k);
  await signIn(k, acct.user, acct.password);
  await k.click('#btnCreate');
  const code = await waitInPage(k, () => document.getElementById('newCodeText').dataset.code, undefined, { what: 'code' });
  const client = await joinClient(stack.server, code, 'Ana');
  await queueAction(k, client.id, 'Atender');
  await waitInPage(k, () => !document.getElementById('live').hidden, undefined, { what: 'session view' });
  const c = await clientRoom(t, client);

  await t.test('voice both ways, then connected with the technician\'s name sent', async () => {
    try {
      await waitInPage(k, () => document.getElementById('statusText').textContent === 'En llamada', undefined,
        { what: 'connected', timeout: 45000 });
    } catch (e) {
      e.message += '\nstatus: ' + await k.textContent('#statusText') + '\nclient events: '
        + JSON.stringify(await c.evaluate(() => events.filter((x) => x.ev !== 'poll').map((x) => x.ev + ':' + JSON.stringify(x.args).slice(0, 80))));
      throw e;
    }
    const hi = await ctlAfter(c, 0, (l) => l.some((m) => m.t === 'hi'), 'hi');
    assert.equal(hi.find((m) => m.t === 'hi').name, 'Marta');
    await waitInPage(c, () => eventsOf('track').some((e) => e.args[0].track === 'audio'), undefined, { what: 'technician voice at the client' });
    await waitInPage(k, () => document.getElementById('remoteAudio').srcObject?.getAudioTracks().length === 1, undefined, { what: 'client voice' });
    await waitInPage(k, () => parseFloat(document.getElementById('micLevel').style.width) > 0, undefined, { what: 'mic meter moving' });
    await k.click('#btnMic');
    await waitInPage(k, () => document.getElementById('micLevel').style.width === '0%', undefined, { what: 'muted meter at 0' });
    assert.equal(await k.textContent('#btnMic'), 'Activar micrófono');
    await k.click('#btnMic');
  });

  await t.test('chat both ways; the client\'s text is shown as text', async () => {
    await k.fill('#chatInput', 'Hola Ana, ¿me escuchas?');
    await k.press('#chatInput', 'Enter');
    const m = await waitInPage(c, () => eventsOf('message').map((e) => e.args[0]).find((x) => x.sender === 'tech'), undefined, { what: 'message at client' });
    assert.equal(m.body, 'Hola Ana, ¿me escuchas?');
    assert.equal(m.author, 'Marta');
    await c.evaluate(() => room.api('message', { body: '<b>Sí</b> <img src=x onerror="window.pwned=1">' }));
    const line = await waitInPage(k, () => {
      const l = [...document.querySelectorAll('#chatlog .msg')].find((e) => !e.classList.contains('me'));
      return l && { text: l.lastElementChild.textContent, tags: l.querySelectorAll('b, img').length };
    }, undefined, { what: 'client line' });
    assert.deepEqual(line, { text: '<b>Sí</b> <img src=x onerror="window.pwned=1">', tags: 0 });
    assert.equal(await k.evaluate(() => document.querySelector('#chatlog .msg.me div').textContent), 'Hola Ana, ¿me escuchas?');
    assert.equal(await k.evaluate(() => !!window.pwned), false);
  });

  await t.test('the shared screen appears, letterboxed, with the marks canvas over the picture only', async () => {
    await c.evaluate(async () => {
      const cv = document.createElement('canvas');
      cv.width = 400;
      cv.height = 300;
      const g = cv.getContext('2d');
      setInterval(() => { g.fillStyle = '#2F7DD1'; g.fillRect(0, 0, 400, 300); g.fillStyle = '#fff'; g.fillRect(150, 100, 100, 100); }, 50);
      await room.setTrack('video', cv.captureStream(15).getVideoTracks()[0]);
      room.ctl({ t: 'screen', on: true });
    });
    const size = await waitPicture(k);
    assert.equal(size.w * 3, size.h * 4, 'the 4:3 picture (its resolution may adapt)');
    const p0 = await videoPoint(k, 0, 0);
    assert.ok(p0.bars.x > 20 || p0.bars.y > 20, 'the picture is letterboxed: ' + JSON.stringify(p0.bars));
    const cvBox = await k.evaluate(() => { const r = document.getElementById('marks').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width }; });
    const p1 = await videoPoint(k, 1, 0);
    assert.ok(Math.abs(cvBox.x - p0.x) < 1 && Math.abs(cvBox.y - p0.y) < 1 && Math.abs(cvBox.w - (p1.x - p0.x)) < 1, JSON.stringify({ cvBox, p0, p1 }));
    assert.equal(await k.isEnabled('#btnShot'), true);
  });

  await t.test('control: request, grant, then pointer, buttons, wheel, keys and text as control messages', async () => {
    let mark = await ctlCount(c);
    await k.click('#btnControl');
    await ctlAfter(c, mark, (l) => l.some((m) => m.t === 'rc-request'), 'rc-request');
    await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Devolver control'
      && document.getElementById('stage').classList.contains('mode-control'), undefined, { what: 'control granted' });

    // Pointer moves as fractions of the picture, the bars excluded.
    mark = await ctlCount(c);
    const p = await videoPoint(k, 0.25, 0.75);
    await k.mouse.move(p.x, p.y);
    const moved = await ctlAfter(c, mark, (l) => l.some((m) => m.t === 'move'), 'move');
    const mv = moved.filter((m) => m.t === 'move').at(-1);
    assert.ok(Math.abs(mv.x - 0.25) < 0.01 && Math.abs(mv.y - 0.75) < 0.01, JSON.stringify(mv));

    // A quick still press is one "click" (after a move to the exact spot); right button too.
    mark = await ctlCount(c);
    const q = await videoPoint(k, 0.5, 0.5);
    await k.mouse.move(q.x, q.y);
    await k.mouse.click(q.x, q.y);
    await k.mouse.click(q.x, q.y, { button: 'right' });
    let got = await ctlAfter(c, mark, (l) => l.filter((m) => m.t === 'click').length === 2, 'clicks');
    assert.deepEqual(got.filter((m) => m.t !== 'move'), [{ t: 'click', b: 'left' }, { t: 'click', b: 'right' }]);
    const before = got[got.findIndex((m) => m.t === 'click') - 1];
    assert.ok(before.t === 'move' && Math.abs(before.x - 0.5) < 0.01 && Math.abs(before.y - 0.5) < 0.01);

    // A drag is down, moves, up.
    mark = await ctlCount(c);
    const a = await videoPoint(k, 0.2, 0.2);
    const b = await videoPoint(k, 0.6, 0.4);
    await k.mouse.move(a.x, a.y);
    await k.mouse.down();
    await k.mouse.move(b.x, b.y, { steps: 6 });
    await k.mouse.up();
    got = await ctlAfter(c, mark, (l) => l.some((m) => m.t === 'up'), 'drag');
    const kinds = got.map((m) => m.t).filter((x, i, all) => x !== all[i - 1]);
    assert.deepEqual(kinds, ['move', 'down', 'move', 'up']);
    const last = got.filter((m) => m.t === 'move').at(-1);
    assert.ok(Math.abs(last.x - 0.6) < 0.01 && Math.abs(last.y - 0.4) < 0.01, JSON.stringify(last));

    // Presses in the bars beside the picture send nothing.
    mark = await ctlCount(c);
    const bar = await videoPoint(k, -0.05, 0.5);
    await k.mouse.click(bar.x, bar.y);
    // Wheel: one notch is three lines down, one back up.
    await k.mouse.move(q.x, q.y);
    await k.mouse.wheel(0, 100);
    await k.mouse.wheel(0, -100);
    got = await ctlAfter(c, mark, (l) => l.filter((m) => m.t === 'wheel').length === 2, 'wheel');
    assert.deepEqual(got.filter((m) => m.t !== 'move'), [{ t: 'wheel', amount: 3 }, { t: 'wheel', amount: -3 }], 'no click from the bars');

    // Keys: named keys as "key", characters as text, shortcuts with their modifiers held.
    mark = await ctlCount(c);
    await k.keyboard.press('Enter');
    // "ñ" as a Spanish keyboard gives it: a key event of its own (Playwright would insert it as text).
    const cdp = await k.context().newCDPSession(k);
    for (const type of ['keyDown', 'keyUp']) {
      await cdp.send('Input.dispatchKeyEvent', { type, key: 'ñ', text: type === 'keyDown' ? 'ñ' : undefined, code: 'Semicolon' });
    }
    await k.keyboard.type('A?');
    await k.keyboard.press('Control+c');
    await k.keyboard.press('Shift+Tab');
    await k.keyboard.press('F5');
    got = await ctlAfter(c, mark, (l) => l.some((m) => m.k === 'F5'), 'keys');
    assert.deepEqual(got.filter((m) => m.t !== 'move'), [
      { t: 'key', k: 'Enter' },
      { t: 'text', text: 'ñ' }, { t: 'text', text: 'A' }, { t: 'text', text: '?' },
      { t: 'keydown', k: 'Control' }, { t: 'key', k: 'c' }, { t: 'keyup', k: 'Control' },
      { t: 'keydown', k: 'Shift' }, { t: 'key', k: 'Tab' }, { t: 'keyup', k: 'Shift' },
      { t: 'key', k: 'F5' },
    ]);

    // Giving control back.
    mark = await ctlCount(c);
    await k.click('#btnControl');
    await ctlAfter(c, mark, (l) => l.some((m) => m.t === 'rc-release'), 'rc-release');
    assert.equal(await k.textContent('#btnControl'), 'Pedir control');
    mark = await ctlCount(c);
    await k.mouse.move(q.x + 5, q.y + 5);
    await k.keyboard.press('Enter');
    await c.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.deepEqual((await ctlSeen(c, mark)).filter((m) => m.t === 'move' || m.t === 'key'), [], 'no input once control is back');
  });

  await t.test('marks: a pointer mark, a stroke, and clear', async () => {
    const mark = await ctlCount(c);
    const p = await videoPoint(k, 0.4, 0.6);
    await k.mouse.click(p.x, p.y);
    await k.click('#modeDraw');
    const a = await videoPoint(k, 0.1, 0.1);
    const b = await videoPoint(k, 0.3, 0.2);
    await k.mouse.move(a.x, a.y);
    await k.mouse.down();
    await k.mouse.move(b.x, b.y, { steps: 5 });
    await k.mouse.up();
    await k.click('#btnClearMarks');
    const got = await ctlAfter(c, mark, (l) => l.some((m) => m.t === 'clear'), 'marks');
    const ptr = got.find((m) => m.t === 'ptr');
    assert.ok(Math.abs(ptr.x - 0.4) < 0.01 && Math.abs(ptr.y - 0.6) < 0.01 && /^#[0-9A-F]{6}$/i.test(ptr.c), JSON.stringify(ptr));
    const strokes = got.filter((m) => m.t === 'stroke');
    assert.equal(new Set(strokes.map((s) => s.id)).size, 1, 'one stroke');
    const pts = strokes.flatMap((s) => s.p);
    assert.ok(Math.abs(pts[0][0] - 0.1) < 0.01 && Math.abs(pts[0][1] - 0.1) < 0.01);
    assert.ok(Math.abs(pts.at(-1)[0] - 0.3) < 0.01 && Math.abs(pts.at(-1)[1] - 0.2) < 0.01);
    assert.equal(got.at(-1).t, 'clear');
  });

  await t.test('an annotated capture goes up and into the chat, with its instruction', async () => {
    await k.click('#btnShot');
    const still = await waitInPage(k, () => {
      const cv = document.querySelector('.annot-wrap canvas');
      const v = document.getElementById('screen');
      return cv && cv.width === v.videoWidth && cv.height === v.videoHeight && cv.width;
    }, undefined, { what: 'annotator with the still at the picture\'s size' });
    const box = await k.evaluate(() => { const r = document.querySelector('.annot-wrap canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    await k.mouse.move(box.x + box.w * 0.2, box.y + box.h * 0.2);
    await k.mouse.down();
    await k.mouse.move(box.x + box.w * 0.7, box.y + box.h * 0.6, { steps: 5 });
    await k.mouse.up();
    await k.fill('.modal input', 'Pulsa aquí');
    await k.click('.modal [data-act="send"]');
    await waitInPage(k, () => !document.querySelector('.annot-wrap'), undefined, { what: 'annotator closed' });
    const f = await waitInPage(c, () => eventsOf('file')[0]?.args[0], undefined, { what: 'file at client' });
    assert.match(f.name, /^captura-\d+\.png$/);
    assert.equal(f.mime, 'image/png');
    const msgs = await waitInPage(c, () => {
      const l = eventsOf('message').map((e) => e.args[0]).filter((m) => m.sender === 'tech');
      return l.length >= 3 && l;
    }, undefined, { what: 'capture line and instruction' });
    assert.equal(msgs[1].file_id, f.id);
    assert.equal(msgs[2].body, 'Pulsa aquí');
    const img = await waitInPage(k, () => { const i = document.querySelector('#chatlog .msg.me img'); return i && i.complete && i.naturalWidth && { w: i.naturalWidth, alt: i.alt }; }, undefined, { what: 'capture in the console chat' });
    assert.equal(img.w, still);
    assert.match(img.alt, /^captura-\d+\.png$/);
  });

  await t.test('the connection figures show, and the end reports usage and stops both sides', async () => {
    await waitInPage(k, () => /^\d+ ms · directa$|^directa$/.test(document.getElementById('net').textContent), undefined, { what: 'net figures', timeout: 15000 });
    await k.click('#btnEnd');
    await k.click('.modal-bg .btn.danger');
    await waitInPage(k, () => !document.getElementById('ended').hidden, undefined, { what: 'ended view' });
    assert.equal(await k.textContent('#endedTitle'), 'La sesión terminó');
    await waitInPage(c, () => room.stopped && room.status === 'ended', undefined, { what: 'client room ended' });
    const usage = kReqs.of('usage');
    assert.ok(usage.length >= 1, 'usage reported');
    assert.ok(usage.reduce((n, r) => n + r.body.total, 0) > 0);
    assert.equal(usage[0].headers['x-csrf'].length > 0, true);
    await k.click('#btnBack');
    assert.equal(await k.isVisible('#idle'), true);
  });
});
