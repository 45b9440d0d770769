// Whole sessions on the real client page against the reference server, with a technician room
// (rtc.js as "tech" in a second page): joining, the call, chat, sharing, control consent and the
// relay of input through the stand-in bridge, the ends, the rating, and resuming after a reload.
/* global controlling, ended, eventsOf, grantControl, makeRoom, mic, micTrack, rating, room, screenH, screenW, setPageState, show -- names of the client page, its fixture and the technician fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { joinClient } from '../harness/server.mjs';
import { sleep } from '../harness/wait.mjs';
import { sessionStack, waitFor } from './fixtures/pages.mjs';
import { GREEN, ctlAtTech, liveSession, textOf, waitInPage } from './fixtures/client.mjs';

const stack = sessionStack();

const dialogShown = (page) => page.evaluate(() => !document.getElementById('mControl').hidden);
const bridgeCalls = (page, command) => page.evaluate((c) => window.__bridgeCalls.filter((x) => x.command === c), command);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((x) => x.textContent));

async function techGets(k, n, what) {
  return waitInPage(k.page, (count) => eventsOf('ctl').length >= count && eventsOf('ctl').map((e) => e.args[0]), n, { what });
}

async function shareScreen(c) {
  await c.page.click('#btnShare');
  await waitInPage(c.page, () => screen !== null && room.tracks.video === screen && !document.getElementById('btnShare').disabled
    && document.getElementById('btnShare').textContent === 'Dejar de compartir', undefined, { what: 'sharing' });
}

test('a whole session from the join panel to the rating', async (t) => {
  // Someone else is already waiting: this person is second in the line.
  const other = await stack.server.addTech();
  const otherTech = await stack.server.techLogin(other.user, other.password);
  await joinClient(stack.server, (await otherTech.createSession()).code, 'Otra persona');

  const { tech, id, c, k, waitingText } = await liveSession(t, stack, { techName: 'Luis Soto', startTech: false });

  await t.test('waiting in the line, then the technician takes it and the call connects', async () => {
    assert.equal(waitingText, 'Estás en la fila (lugar 2).');
    await k.page.evaluate(async (sid) => {
      makeRoom(sid, 'tech');
      await room.setTrack('audio', await micTrack());
      room.start();
    }, id);
    await waitInPage(c.page, () => room.connected && document.getElementById('statusText').textContent === 'En llamada con Luis Soto',
      undefined, { what: 'in the call', timeout: 45000 });
    assert.equal(await c.page.evaluate(() => getComputedStyle(document.querySelector('#status .dot')).backgroundColor), GREEN);
    assert.equal(await textOf(c.page, 'title'), c.company || (await c.page.evaluate(() => JSON.parse(localStorage.getItem('bv_sess')).company)) || 'Brivana');
    const first = await techGets(k, 2, 'device and screen');
    assert.deepEqual(first.slice(0, 2), [{ t: 'device', d: 'desktop', app: true, control: true }, { t: 'screen', on: false }]);
    // The technician's voice plays in the audio element.
    await waitInPage(c.page, () => {
      const ra = document.getElementById('ra');
      return ra.srcObject && ra.srcObject.getAudioTracks().length === 1 && !ra.paused;
    }, undefined, { what: 'technician audio playing' });
    // The timer runs once the server reports a start.
    await waitInPage(c.page, () => !document.getElementById('timer').hidden, undefined, { what: 'timer' });
  });

  await t.test('chat both ways; a blank message is not sent', async () => {
    const r = await tech.rtc('message', id, { body: 'Hola, <i>Ana</i>' });
    assert.equal(r.status, 200);
    await waitInPage(c.page, () => document.getElementById('chatLog').textContent.includes('Hola, <i>Ana</i>'), undefined, { what: 'tech line' });
    const line = await c.page.evaluate(() => {
      const ln = [...document.querySelectorAll('#chatLog .ln')].at(-1);
      return [ln.className, ln.textContent, document.getElementById('lastWho').textContent];
    });
    assert.deepEqual(line, ['ln tech', 'Luis Soto: Hola, <i>Ana</i>', 'Luis Soto dice:']);

    await c.page.fill('#msg', '   ');
    await c.page.press('#msg', 'Enter');
    assert.equal(await c.page.inputValue('#msg'), '   ');
    await c.page.fill('#msg', '  Buenas tardes  ');
    await c.page.press('#msg', 'Enter');
    assert.equal(await c.page.inputValue('#msg'), '');
    await waitInPage(c.page, () => [...document.querySelectorAll('#chatLog .ln.client')].some((x) => x.textContent === 'Tú: Buenas tardes'),
      undefined, { what: 'own line back from the server' });
    await waitInPage(k.page, () => eventsOf('message').some((e) => e.args[0].body === 'Buenas tardes' && e.args[0].sender === 'client'),
      undefined, { what: 'message at the technician' });
    assert.equal(c.reqs.rtc.of('message').length, 1);
    assert.equal(await c.page.evaluate(() => location.href.includes('?')), false, 'the form never submitted itself');
  });

  await t.test('a control request while not sharing is refused "sin pantalla" without asking', async () => {
    const n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    const got = await techGets(k, n + 1, 'rc-denied');
    assert.deepEqual(got.slice(n), [{ t: 'rc-denied', why: 'sin pantalla' }]);
    assert.equal(await dialogShown(c.page), false);
  });

  await t.test('sharing the screen: the technician gets the video and the state; the button turns red', async () => {
    const n = (await ctlAtTech(k.page)).length;
    const tracksBefore = await k.page.evaluate(() => eventsOf('track').length);
    await shareScreen(c);
    const got = await techGets(k, n + 1, 'screen on');
    assert.deepEqual(got.slice(n), [{ t: 'screen', on: true }]);
    await waitInPage(k.page, (b) => eventsOf('track').slice(b).some((e) => e.args[0].track === 'video'), tracksBefore,
      { what: 'video at the technician', timeout: 45000 });
    const ui = await c.page.evaluate(() => {
      const b = document.getElementById('btnShare');
      return [b.textContent, b.classList.contains('danger'), document.getElementById('statusText').textContent, screen.contentHint];
    });
    assert.deepEqual(ui, ['Dejar de compartir', true, 'En llamada con Luis Soto · está viendo tu pantalla', 'detail']);
    // The microphone came with the first share.
    assert.equal(await c.page.evaluate(() => mic && mic.readyState), 'live');
  });

  await t.test('"Ahora no" closes the dialog and refuses without a reason', async () => {
    const n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    // A repeated request while it shows changes nothing.
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await c.page.click('#btnCtlNo');
    assert.equal(await dialogShown(c.page), false);
    const got = await techGets(k, n + 1, 'rc-denied');
    assert.deepEqual(got.slice(n), [{ t: 'rc-denied' }]);
    assert.equal((await bridgeCalls(c.page, 'rc_start')).length, 0);
  });

  await t.test('granting control with a screen reported as 0 x 0 scales with 1920 x 1080; input arrives batched and in order', async () => {
    await c.page.evaluate(() => { window.__bridgeHandlers.rc_screen = () => [0, 0]; });
    const n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    await c.page.click('#btnCtlYes');
    const got = await techGets(k, n + 1, 'rc-granted');
    assert.deepEqual(got.slice(n), [{ t: 'rc-granted' }]);
    assert.deepEqual((await c.page.evaluate(() => window.__bridgeCalls.map((x) => x.command))).filter((x) => x !== 'rc_apply'),
      ['rc_screen', 'rc_start']);
    assert.deepEqual(await c.page.evaluate(() => [controlling, screenW, screenH]), [true, 1920, 1080]);
    assert.ok((await toasts(c.page)).includes('Tu técnico está controlando tu equipo. Puedes detenerlo en la barra de arriba.'));

    await k.page.evaluate(() => {
      for (let i = 0; i < 100; i += 1) room.ctl({ t: 'move', x: i / 100, y: 0.5 });
      room.ctl({ t: 'click' });
      room.ctl({ t: 'text', text: 'listo' });
    });
    const calls = await waitInPage(c.page, () => {
      const a = window.__bridgeCalls.filter((x) => x.command === 'rc_apply');
      return a.reduce((s, x) => s + x.args.events.length, 0) >= 102 && a;
    }, undefined, { what: 'input at the bridge' });
    const events = calls.flatMap((x) => x.args.events);
    const expected = [];
    for (let i = 0; i < 100; i += 1) expected.push({ t: 'move', x: Math.round((i / 100) * 1920), y: 540 });
    expected.push({ t: 'click', b: 'left' }, { t: 'text', text: 'listo' });
    assert.deepEqual(events, expected);
    assert.ok(calls.length < 20, `batched per frame: ${calls.length} calls for 102 messages`);
  });

  await t.test('"rc-release" stops control; the technician is told once the bridge reports it', async () => {
    const n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-release' }));
    const got = await techGets(k, n + 1, 'rc-stopped');
    assert.deepEqual(got.slice(n), [{ t: 'rc-stopped' }]);
    assert.equal((await bridgeCalls(c.page, 'rc_stop')).length, 1);
    assert.equal(await c.page.evaluate(() => controlling), false);
    // Input after the stop goes nowhere; a release while not controlling does nothing.
    const applied = (await bridgeCalls(c.page, 'rc_apply')).length;
    await c.page.evaluate(() => { window.hiSeen = 0; room.on('ctl', (m) => { if (m.t === 'hi') window.hiSeen += 1; }); });
    await k.page.evaluate(() => { room.ctl({ t: 'move', x: 0.2, y: 0.2 }); room.ctl({ t: 'rc-release' }); room.ctl({ t: 'hi', name: 'Luis Soto' }); });
    // The channel is ordered: once the "hi" is in, the two before it were handled.
    await waitInPage(c.page, () => window.hiSeen === 1, undefined, { what: 'the messages handled' });
    await sleep(300);
    assert.equal((await bridgeCalls(c.page, 'rc_stop')).length, 1);
    assert.equal((await bridgeCalls(c.page, 'rc_apply')).length, applied);
  });

  await t.test('stopping the share while controlling stops control; an open dialog closes when sharing stops', async () => {
    await c.page.evaluate(() => { window.__bridgeHandlers.rc_screen = () => [1280, 800]; });
    let n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    await c.page.click('#btnCtlYes');
    await techGets(k, n + 1, 'rc-granted');
    n = (await ctlAtTech(k.page)).length;
    await c.page.click('#btnShare');
    const got = await techGets(k, n + 2, 'rc-stopped and screen off');
    assert.deepEqual(got.slice(n).sort((a, b) => a.t.localeCompare(b.t)), [{ t: 'rc-stopped' }, { t: 'screen', on: false }]);
    assert.deepEqual(await c.page.evaluate(() => [controlling, screen, document.getElementById('btnShare').textContent]),
      [false, null, 'Compartir mi pantalla']);

    // Share again; a request opens the dialog; the share stops before the person answers.
    await shareScreen(c);
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    n = (await ctlAtTech(k.page)).length;
    // The capture ends from outside the page, as the system's own stop control does.
    await c.page.evaluate(() => { screen.stop(); screen.dispatchEvent(new Event('ended')); });
    const after = await techGets(k, n + 2, 'refused as the screen went');
    assert.deepEqual(after.slice(n), [{ t: 'rc-denied', why: 'sin pantalla' }, { t: 'screen', on: false }]);
    assert.equal(await dialogShown(c.page), false);
    // "Permitir control" has nothing to allow now.
    const starts = (await bridgeCalls(c.page, 'rc_start')).length;
    await c.page.evaluate(() => grantControl());
    assert.equal((await bridgeCalls(c.page, 'rc_start')).length, starts);
  });

  await t.test('the person ends the session after confirming; the ending runs once', async () => {
    await shareScreen(c);
    let n = (await ctlAtTech(k.page)).length;
    await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    await c.page.click('#btnCtlYes');
    await techGets(k, n + 1, 'rc-granted');
    n = (await bridgeCalls(c.page, 'rc_stop')).length;
    await c.page.evaluate(() => {
      window.shows = [];
      const real = show;
      setPageState({ show: (p) => { window.shows.push(p); real(p); } });
    });

    const asked = [];
    c.page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await c.page.click('#btnEnd');
    await waitFor(() => asked.length === 1, { what: 'confirm dialog' });
    assert.deepEqual(asked, ['¿Terminar la sesión de soporte?']);
    await sleep(200);
    assert.equal(await c.page.evaluate(() => document.getElementById('panelSession').hidden), false, 'declined: nothing changes');
    assert.equal(c.reqs.rtc.of('end').length, 0);

    c.page.once('dialog', (d) => d.accept());
    await c.page.click('#btnEnd');
    await waitInPage(c.page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'end panel' });
    await waitInPage(k.page, () => room.status === 'ended', undefined, { what: 'ended at the technician' });
    await sleep(1500);
    const st = await c.page.evaluate(() => ({
      shows: window.shows, ended, stopped: room.stopped, mic: mic.readyState, screen,
      panels: ['panelJoin', 'panelSession', 'panelEnded'].map((p) => document.getElementById(p).hidden),
      rateDisabled: document.getElementById('btnRate').disabled,
    }));
    assert.deepEqual(st, { shows: ['panelEnded'], ended: true, stopped: true, mic: 'ended', screen: null,
      panels: [true, true, false], rateDisabled: true });
    assert.equal(c.reqs.rtc.of('end').length, 1);
    assert.equal((await bridgeCalls(c.page, 'rc_stop')).length, n + 1, 'control stopped once');
  });

  await t.test('the rating goes to the server once; "Nueva sesión" starts over', async () => {
    await c.page.click('#stars [data-r="2"]');
    await c.page.click('#stars [data-r="4"]');
    await c.page.click('#stars', { position: { x: 2, y: 2 } });
    const stars = await c.page.evaluate(() => [...document.querySelectorAll('#stars [data-r]')].map((s) => s.classList.contains('on')));
    assert.deepEqual(stars, [true, true, true, true, false]);
    assert.equal(await c.page.evaluate(() => [rating, document.getElementById('btnRate').disabled].join()), '4,false');
    const saved = await c.page.evaluate(() => JSON.parse(localStorage.getItem('bv_sess')));
    await c.page.click('#btnRate');
    await waitInPage(c.page, () => document.getElementById('rate').hidden, undefined, { what: 'rating sent' });
    const req = c.reqs.rtc.of('rate');
    assert.deepEqual(req.map((r) => r.body), [{ action: 'rate', id: saved.id, role: 'client', rating: 4, comment: '' }]);
    assert.equal(req[0].headers['x-client-auth'], `${saved.id}:${saved.token}`);
    assert.ok((await toasts(c.page)).includes('¡Gracias por tu calificación!'));
    assert.equal(await c.page.evaluate(() => localStorage.getItem('bv_sess')), null);
    // Stored: the server refuses a second rating of the session.
    const again = await stack.server.api('api/rtc.php', { action: 'rate', id: saved.id, role: 'client', rating: 1, comment: '' },
      { auth: `${saved.id}:${saved.token}` });
    assert.equal(again.status, 409);

    await Promise.all([c.page.waitForNavigation(), c.page.click('#btnNew')]);
    await waitInPage(c.page, () => typeof room !== 'undefined', undefined, { what: 'reloaded' });
    assert.deepEqual(await c.page.evaluate(() => [document.getElementById('panelJoin').hidden, document.getElementById('name').value,
      document.getElementById('server').value, localStorage.getItem('bv_sess'), room]), [false, 'Ana Pérez', stack.server.url, null, null]);
  });
});

test('a failed rating can be sent again; "Nueva sesión" works before rating', async (t) => {
  const { tech, id, c } = await liveSession(t, stack, { startTech: false });
  await tech.end(id);
  await waitInPage(c.page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'end panel' });
  await c.page.click('#stars [data-r="5"]');
  await stack.server.setFaults([{ action: 'rate', mode: 'status', status: 500, count: 1 }]).catch(() => null);
  await c.page.evaluate(() => {
    const real = BV.api;
    let once = true;
    BV.api = (p, d) => {
      if (once && d && d.action === 'rate') {
        once = false;
        return Promise.reject(Object.assign(new Error('Error 503'), { status: 503 }));
      }
      return real(p, d);
    };
  });
  await c.page.click('#btnRate');
  await waitInPage(c.page, () => !document.getElementById('btnRate').disabled, undefined, { what: 'button back' });
  assert.ok((await toasts(c.page)).includes('Error 503'));
  assert.equal(await c.page.evaluate(() => document.getElementById('rate').hidden), false);
  assert.notEqual(await c.page.evaluate(() => localStorage.getItem('bv_sess')), null);
  await c.page.click('#btnRate');
  await waitInPage(c.page, () => document.getElementById('rate').hidden, undefined, { what: 'sent the second time' });
});

test('the technician ends the session: the ending runs once though the room reports it twice', async (t) => {
  const { tech, id, c } = await liveSession(t, stack, { startTech: true });
  await waitInPage(c.page, () => room.connected, undefined, { what: 'connected', timeout: 45000 });
  await shareScreen(c);
  await c.page.evaluate(() => {
    window.shows = [];
    window.statuses = [];
    const real = show;
    setPageState({ show: (p) => { window.shows.push(p); real(p); } });
    room.on('status', (s) => window.statuses.push(s));
  });
  await tech.end(id);
  await waitInPage(c.page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'end panel' });
  await sleep(1000);
  const st = await c.page.evaluate(() => ({ shows: window.shows, statuses: window.statuses, screen, stopped: room.stopped }));
  assert.deepEqual(st.shows, ['panelEnded']);
  assert.deepEqual(st.statuses, ['ended', 'ended'], 'the poll answer and the server\'s signal');
  assert.equal(st.screen, null);
  assert.equal(st.stopped, true);
  assert.equal(c.reqs.rtc.of('end').length, 0, 'nothing sent back');
});

test('after a reload the session resumes and an old control request asks nothing', async (t) => {
  const { id, c, k } = await liveSession(t, stack, { startTech: true });
  await waitInPage(c.page, () => room.connected, undefined, { what: 'connected', timeout: 45000 });
  // A request that travelled through the server, as it does while the channel is closed.
  await k.page.evaluate(() => room.signal('ctl', { data: { t: 'rc-request' } }));
  await waitInPage(k.page, () => eventsOf('ctl').some((e) => e.args[0].t === 'rc-denied'), undefined, { what: 'first answer' });
  const before = (await ctlAtTech(k.page)).length;

  // Reload; hold the first poll until the person shares again, so the old request meets a shared screen.
  let release;
  const held = new Promise((r) => { release = r; });
  await c.page.route('**/api/rtc.php', async (route) => {
    if (route.request().postDataJSON()?.init === 1) await held;
    await route.continue();
  });
  await c.page.reload();
  await waitInPage(c.page, () => room !== null && !document.getElementById('panelSession').hidden, undefined, { what: 'resumed' });
  assert.equal(await c.page.evaluate(() => room.sid), id);
  await shareScreen(c);
  release();
  await waitInPage(c.page, () => room.connected, undefined, { what: 'connected again', timeout: 45000 });
  await sleep(1000);
  assert.equal(await dialogShown(c.page), false, 'the old request opened nothing');
  const after = (await ctlAtTech(k.page)).slice(before);
  assert.equal(after.filter((m) => m.t === 'rc-denied').length, 0, 'nor was it answered');
  // A new request is asked as usual.
  await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
  await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'dialog for a new request' });
});
