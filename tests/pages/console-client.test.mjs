// The technician console against the real client page (pages/index.html with the stand-in page
// bridge) over the reference server: sign in, create, join, take, chat both ways, the client's
// screen, control with pointer, keys and text reaching the bridge as screen pixels, an annotated
// still in the client's chat, and the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionStack } from './fixtures/pages.mjs';
import { defaultHandlers, joinThroughPanel, openClientPage, waitInPage } from './fixtures/client.mjs';
import { openConsole, signIn, queueAction, videoPoint, waitPicture } from './fixtures/console-driver.mjs';

const stack = sessionStack();
const SCREEN = [1600, 900];

// Input events the client page handed to rc_apply, in order.
const applied = (page) => page.evaluate(() => window.__bridgeCalls.filter((x) => x.command === 'rc_apply').flatMap((x) => x.args.events));
const clientLines = (page) => page.evaluate(() => [...document.querySelectorAll('#chatLog .ln')].map((l) => l.textContent));

test('console and client page: a whole session', async (t) => {
  const acct = await stack.server.addTech({ name: 'Marta' });
  const k = await openConsole(t, stack.browser, stack.server);
  await signIn(k, acct.user, acct.password);
  await k.click('#btnCreate');
  const code = await waitInPage(k, () => document.getElementById('newCodeText').dataset.code, undefined, { what: 'code' });

  const c = await openClientPage(t, stack, {
    server: stack.server.url,
    bridge: { handlers: { ...defaultHandlers(), rc_screen: `() => ${JSON.stringify(SCREEN)}` } },
  });
  await joinThroughPanel(c.page, code, 'Ana Pérez');
  await waitInPage(k, () => [...document.querySelectorAll('#queue .q-name')].some((e) => e.textContent === 'Ana Pérez'),
    undefined, { what: 'client in the waiting line' });
  const id = await k.evaluate(() => Number([...document.querySelectorAll('#queue li')].find((li) => li.querySelector('.q-name').textContent === 'Ana Pérez').dataset.id));
  await queueAction(k, id, 'Atender');

  await t.test('the call connects and the chat works both ways', async () => {
    await waitInPage(k, () => document.getElementById('statusText').textContent === 'En llamada', undefined,
      { what: 'connected', timeout: 45000 });
    await k.fill('#chatInput', 'Hola Ana, soy Marta.');
    await k.press('#chatInput', 'Enter');
    await waitInPage(c.page, () => [...document.querySelectorAll('#chatLog .ln')].some((l) => l.textContent === 'Marta: Hola Ana, soy Marta.'),
      undefined, { what: 'technician line at the client' });
    await c.page.fill('#msg', '<b>Hola</b>, no imprime');
    await c.page.press('#msg', 'Enter');
    const line = await waitInPage(k, () => {
      const l = [...document.querySelectorAll('#chatlog .msg:not(.me)')].at(-1);
      return l && { who: l.querySelector('small').textContent.split(' · ')[0], text: l.lastElementChild.textContent, tags: l.querySelectorAll('b').length };
    }, undefined, { what: 'client line in the console' });
    assert.deepEqual(line, { who: 'Ana Pérez', text: '<b>Hola</b>, no imprime', tags: 0 });
  });

  await t.test('the client shares; control is asked for and granted', async () => {
    await c.page.click('#btnShare');
    await waitPicture(k);
    await k.click('#btnControl');
    await waitInPage(c.page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
    await c.page.click('#btnCtlYes');
    await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Devolver control', undefined, { what: 'granted' });
  });

  await t.test('pointer, buttons, wheel, keys and text reach the bridge as screen pixels and events', async () => {
    const before = (await applied(c.page)).length;
    const p = await videoPoint(k, 0.25, 0.75);
    const picWidth = await k.evaluate(() => { const v = document.getElementById('screen'); const r = v.getBoundingClientRect(); return Math.min(r.width, r.height * v.videoWidth / v.videoHeight); });
    const tol = Math.ceil(SCREEN[0] / picWidth) + 1; // one CSS pixel of the picture, in screen pixels
    await k.mouse.move(p.x, p.y);
    await k.mouse.click(p.x, p.y);
    await k.mouse.wheel(0, 100);
    await k.keyboard.press('Enter');
    await k.keyboard.type('si');
    const events = await waitInPage(c.page, (n) => {
      const all = window.__bridgeCalls.filter((x) => x.command === 'rc_apply').flatMap((x) => x.args.events).slice(n);
      return all.some((e) => e.t === 'text' && e.text === 'i') && all;
    }, before, { what: 'input at the bridge' });
    const moves = events.filter((e) => e.t === 'move');
    const last = moves.at(-1);
    assert.ok(Math.abs(last.x - 0.25 * SCREEN[0]) <= tol && Math.abs(last.y - 0.75 * SCREEN[1]) <= tol,
      `move ${JSON.stringify(last)} vs (${0.25 * SCREEN[0]}, ${0.75 * SCREEN[1]}) ± ${tol}`);
    assert.ok(moves.every((e) => Number.isInteger(e.x) && Number.isInteger(e.y)));
    assert.deepEqual(events.filter((e) => e.t !== 'move'), [
      { t: 'click', b: 'left' }, { t: 'wheel', amount: 3 }, { t: 'key', k: 'Enter' },
      { t: 'text', text: 's' }, { t: 'text', text: 'i' },
    ]);
    // The picture's corners are the screen's corners: the letterbox bars are not part of it.
    const corner = await videoPoint(k, 1, 1);
    await k.mouse.move(corner.x - 0.5, corner.y - 0.5);
    const edge = await waitInPage(c.page, (n) => {
      const all = window.__bridgeCalls.filter((x) => x.command === 'rc_apply').flatMap((x) => x.args.events).slice(n);
      const m = all.filter((e) => e.t === 'move').at(-1);
      return m && m.x > 1500 && m;
    }, before, { what: 'move to the corner' });
    assert.ok(Math.abs(edge.x - SCREEN[0]) <= tol && Math.abs(edge.y - SCREEN[1]) <= tol, JSON.stringify(edge));
  });

  await t.test('an annotated still arrives in the client\'s chat', async () => {
    await k.click('#btnShot');
    await waitInPage(k, () => { const cv = document.querySelector('.annot-wrap canvas'); return cv && cv.width > 0 && cv.width === document.getElementById('screen').videoWidth; },
      undefined, { what: 'annotator' });
    const box = await k.evaluate(() => { const r = document.querySelector('.annot-wrap canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
    await k.mouse.move(box.x + box.w * 0.3, box.y + box.h * 0.3);
    await k.mouse.down();
    await k.mouse.move(box.x + box.w * 0.6, box.y + box.h * 0.5, { steps: 4 });
    await k.mouse.up();
    await k.fill('.modal input', 'Este es el botón');
    await k.click('.modal [data-act="send"]');
    const lines = await waitInPage(c.page, () => {
      const l = [...document.querySelectorAll('#chatLog .ln')].map((x) => x.textContent);
      return l.includes('Marta: Este es el botón') && l;
    }, undefined, { what: 'still and instruction at the client' });
    assert.ok(lines.some((l) => /^Marta: captura-\d+\.png$/.test(l)), JSON.stringify(lines));
    assert.ok(lines.indexOf('Marta: Este es el botón') > lines.findIndex((l) => /captura-/.test(l)));
  });

  await t.test('giving control back stops it on the client; ending ends it there too', async () => {
    await k.click('#btnControl');
    await waitInPage(c.page, () => window.__bridgeCalls.some((x) => x.command === 'rc_stop'), undefined, { what: 'rc_stop on the client' });
    await k.click('#btnEnd');
    await k.click('.modal-bg .btn.danger');
    await waitInPage(c.page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'client end panel' });
    await waitInPage(k, () => !document.getElementById('ended').hidden, undefined, { what: 'console summary' });
    assert.ok((await clientLines(c.page)).length >= 3);
  });
});
