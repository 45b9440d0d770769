// A whole support session in the real application: the person joins the reference server with a
// code, shares the X screen and allows control; the control bar appears and the technician's input
// lands on the X server. The technician is a room of the session engine in Debian's Chromium.
/* global eventsOf, room -- the technician page fixtures */
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../harness/browser.mjs';
import { startServer } from '../harness/server.mjs';
import { consoleDir } from '../pages/fixtures/pages.mjs';
import { OVERLAY_URL, inputState, launchApp, makeHome, removeHome, waitFor, xdotool } from './app.mjs';
import { clickElement } from './app-screen.mjs';
import { techCallsIn } from './tech-call.mjs';

const SCREEN = { width: 1280, height: 800 };

let server;
let browser;
let home;
let app;

before(async () => {
  server = await startServer({ allowOrigin: 'brivana://app', consoleDir });
  browser = await launchBrowser();
  home = await makeHome();
  app = await launchApp({ home });
});

after(async () => {
  if (app) await app.kill();
  if (home) await removeHome(home);
  await browser?.close();
  await server?.cleanup();
});

const SIZE = [460, 740];

// Clicks an element of the main page with the real pointer, as a person does.
const clickInApp = (selector) => clickElement(app, selector, SIZE);

test('join with a code, share the screen, allow control: the bar shows and a technician "move" moves the X pointer', async (t) => {
  const acct = await server.addTech({ name: 'Luis Soto' });
  const tech = await server.techLogin(acct.user, acct.password);
  const { id, code } = await tech.createSession();

  // The person types the code and name and ticks the consent; the server comes from the field.
  assert.equal(await app.eval("document.getElementById('server').placeholder"), 'http://127.0.0.1:8787');
  await app.eval(`(() => {
    document.querySelector('details.srv').open = true;
    document.getElementById('server').value = ${JSON.stringify(server.url)};
    return true;
  })()`);
  await clickInApp('#code');
  await waitFor(() => app.eval("document.activeElement === document.getElementById('code')"), { what: 'the code field focused' });
  await xdotool('type', '--delay', '40', code);
  await waitFor(() => app.eval("document.getElementById('code').value.length === 11"), { what: 'the code typed' });
  assert.equal(await app.eval("document.getElementById('code').value"), code.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3'));
  await app.eval("document.getElementById('name').value = 'Ana Pérez'; document.getElementById('consent').checked = true; 1");
  await clickInApp('#btnJoin');
  await waitFor(() => app.eval("room !== null && room.status === 'waiting'"), { what: 'the session to be joined' });

  const k = await techCallsIn({ app, browser, server, tech, id, t });
  assert.equal(await app.eval("document.getElementById('statusText').textContent"), 'En llamada con Luis Soto');

  // Screen capture needs a real click in the application's window.
  await clickInApp('#btnShare');
  await waitFor(() => app.eval("screen !== null && document.getElementById('btnShare').textContent === 'Dejar de compartir'"),
    { what: 'sharing' });
  assert.deepEqual(await app.eval('[screen.getSettings().width, screen.getSettings().height]'), [SCREEN.width, SCREEN.height]);
  await waitFor(() => k.evaluate(() => eventsOf('track').some((e) => e.args[0].track === 'video')), { what: 'video at the technician', timeout: 60000 });

  await k.evaluate(() => room.ctl({ t: 'rc-request' }));
  await waitFor(() => app.eval("!document.getElementById('mControl').hidden"), { what: 'the consent dialog' });
  await clickInApp('#btnCtlYes');
  await waitFor(() => k.evaluate(() => eventsOf('ctl').some((e) => e.args[0].t === 'rc-granted')), { what: 'rc-granted' });
  assert.deepEqual(await app.eval('[controlling, screenW, screenH]'), [true, SCREEN.width, SCREEN.height]);

  // The bar: its own page and a 380 x 54 window.
  await waitFor(async () => (await app.pageTargets(OVERLAY_URL)).length === 1, { what: 'the control bar page' });
  await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar window' });
  const barText = await waitFor(() => app.eval("document.querySelector('.txt') && document.querySelector('.txt').textContent", OVERLAY_URL),
    { what: 'the bar page loaded' });
  assert.equal(barText, 'Un técnico está controlando tu equipo');

  // The technician moves the pointer to a quarter across and half down.
  await xdotool('mousemove', 5, 5);
  await k.evaluate(() => room.ctl({ t: 'move', x: 0.25, y: 0.5 }));
  await waitFor(async () => {
    const s = await inputState();
    return s.x === 320 && s.y === 400;
  }, { what: 'the X pointer at 320,400' });
  assert.match(await xdotool('getmouselocation'), /^x:320 y:400 /);

  // "Detener" on the bar ends control: the bar goes and the technician is told.
  await app.eval("setTimeout(() => document.getElementById('stop').click(), 0); 1", OVERLAY_URL);
  await waitFor(async () => (await app.pageTargets(OVERLAY_URL)).length === 0, { what: 'the bar to close' });
  await waitFor(() => k.evaluate(() => eventsOf('ctl').some((e) => e.args[0].t === 'rc-stopped')), { what: 'rc-stopped' });
  assert.equal(await app.eval('controlling'), false);
  // Input after the stop moves nothing.
  await k.evaluate(() => room.ctl({ t: 'move', x: 0.75, y: 0.75 }));
  await new Promise((r) => setTimeout(r, 500));
  const s = await inputState();
  assert.deepEqual([s.x, s.y], [320, 400]);
});
