// One whole support session, end to end: the real Brivana (testing build) on an Xvfb screen of its
// own with openbox as the window manager, the reference server on loopback, and the technician
// console (server/console/) in Debian's headless Chromium. Every step is checked where a person or
// the technician would notice it, and the pointer, clicks and typing on the X server itself.
// The steps are the tests of this file, in order, each building on the one before. With
// BRIVANA_DEMO_SHOTS=<folder>, each step also leaves screenshots of both sides there.
/* global S -- the console's state */
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { launchBrowser } from '../harness/browser.mjs';
import { startServer } from '../harness/server.mjs';
import { waitInPage } from '../pages/fixtures/pages.mjs';
import { openConsole, queueAction, signIn, videoPoint, waitPicture } from '../pages/fixtures/console-driver.mjs';
import {
  MAIN_URL, OVERLAY_URL, ROOT, launchApp, makeHome, removeHome, waitFor, xdotool,
} from '../app/app.mjs';
import { clickElement, mainWindow as mainWindowAt, screenshotPage } from '../app/app-screen.mjs';
import { startDisplay } from './display.mjs';

const run = promisify(execFile);
const SCREEN = { width: 1280, height: 800 };
const MAIN_SIZE = [460, 740];
const SHOTS = process.env.BRIVANA_DEMO_SHOTS ? path.resolve(process.env.BRIVANA_DEMO_SHOTS) : null;

let display;
let server;
let browser;
let home;
let app;
let zenity;
let acct;
let k;  // the console's page
let sid;
const cleanups = [];

before(async () => {
  display = await startDisplay(SCREEN);
  // Every X tool and the application below use this display.
  process.env.DISPLAY = display.display;
  server = await startServer({ allowOrigin: 'brivana://app', consoleDir: path.join(ROOT, 'server/console'), persist: true });
  browser = await launchBrowser();
  home = await makeHome();
  if (SHOTS) await mkdir(SHOTS, { recursive: true });
  acct = await server.addTech({ name: 'Marta' });
  k = await openConsole({ after: (fn) => cleanups.push(fn) }, browser, server, { viewport: { width: 1440, height: 900 } });
  app = await launchApp({ home });
});

after(async () => {
  zenity?.kill();
  for (const fn of cleanups) await fn();
  await app?.kill();
  if (home) await removeHome(home);
  await browser?.close();
  await server?.cleanup();
  await display?.stop();
});

// One step of the session: once a step has failed, the later ones, which build on it, are skipped.
let failedStep = null;
function step(name, fn) {
  test(name, async (t) => {
    if (failedStep) {
      t.skip(`"${failedStep}" failed`);
      return;
    }
    try {
      await fn(t);
    } catch (e) {
      failedStep = name;
      throw e;
    }
  });
}

let shotNumber = 0;
// Screenshots of both sides (and of the bar while it shows), numbered in order.
async function shot(name, k) {
  if (!SHOTS) return;
  shotNumber += 1;
  const prefix = path.join(SHOTS, `${String(shotNumber).padStart(2, '0')}-${name}`);
  await screenshotPage(app, MAIN_URL, `${prefix}-brivana.png`);
  if ((await app.pageTargets(OVERLAY_URL)).length) await screenshotPage(app, OVERLAY_URL, `${prefix}-bar.png`);
  if (k) await k.screenshot({ path: `${prefix}-console.png` });
}

// The X window of the main page, and a real click on one of its elements.
const mainWindow = () => mainWindowAt(app, MAIN_SIZE);
const clickInApp = (selector) => clickElement(app, selector, MAIN_SIZE);

const appText = (id) => app.eval(`document.getElementById('${id}').textContent`);
const appShows = (id) => app.eval(`!document.getElementById('${id}').hidden`);

// The windows openbox manages, bottom to top.
async function stacking() {
  const { stdout } = await run('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']);
  return (stdout.split('#')[1] || '').split(',').map((id) => Number.parseInt(id.trim(), 16)).filter(Number.isFinite);
}

// Keys typed on the technician's keyboard as a Spanish layout gives them: each character a key
// press of its own (Playwright would insert accented letters as text without key events).
async function typeAtConsole(k, text) {
  const cdp = await k.context().newCDPSession(k);
  for (const ch of text) {
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
  }
  await cdp.detach();
}

// Where the X server has the pointer.
async function pointer() {
  const m = /^x:(\d+) y:(\d+)/.exec(await xdotool('getmouselocation'));
  return [Number(m[1]), Number(m[2])];
}

// Control messages the console sends, recorded in the console page.
async function recordConsoleCtl(k) {
  await k.evaluate(() => {
    if (window.sentCtl) return;
    window.sentCtl = [];
    const room = S.room;
    const send = room.ctl.bind(room);
    room.ctl = (m, o) => {
      window.sentCtl.push(m);
      return send(m, o);
    };
  });
}

// Mean brightness (0-255) of a small square of the console's video around the fraction (fx, fy).
function videoBrightness(k, fx, fy) {
  return k.evaluate(([fx, fy]) => {
    const v = document.getElementById('screen');
    const cv = document.createElement('canvas');
    cv.width = v.videoWidth;
    cv.height = v.videoHeight;
    const g = cv.getContext('2d');
    g.drawImage(v, 0, 0);
    const size = 16;
    const x = Math.max(0, Math.min(cv.width - size, Math.round(fx * cv.width - size / 2)));
    const y = Math.max(0, Math.min(cv.height - size, Math.round(fy * cv.height - size / 2)));
    const d = g.getImageData(x, y, size, size).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
    return sum / (d.length / 4);
  }, [fx, fy]);
}


step('the technician creates a code; the person joins with it and waits in line', async () => {
  await signIn(k, acct.user, acct.password);
  await k.click('#btnCreate');
  const code = await waitInPage(k, () => document.getElementById('newCodeText').dataset.code, undefined, { what: 'a code' });
  assert.match(code, /^\d{9}$/);

  await app.eval(`(() => {
    document.querySelector('details.srv').open = true;
    document.getElementById('server').value = ${JSON.stringify(server.url)};
    return true;
  })()`);
  await clickInApp('#code');
  await xdotool('type', '--delay', '30', code);
  await clickInApp('#name');
  await xdotool('type', '--delay', '30', 'Ana');
  await clickInApp('#consent');
  await waitFor(() => app.eval("document.getElementById('code').value.length === 11 && document.getElementById('consent').checked"),
    { what: 'the join form filled in' });
  await clickInApp('#btnJoin');
  await waitFor(() => appShows('panelSession'), { what: 'the session panel' });
  await waitFor(async () => (await appText('statusText')) === 'Estás en la fila (lugar 1).', { what: 'the queue position' });
  sid = await app.eval("JSON.parse(localStorage.getItem('bv_sess')).id");
  await shot('queued', k);
});

step('the technician takes the session and the call connects', async () => {
  await queueAction(k, sid, 'Atender');
  await waitInPage(k, () => !document.getElementById('live').hidden, undefined, { what: 'the live session view' });
  await waitFor(async () => (await appText('statusText')) === 'En llamada con Marta', { what: 'the call at the person', timeout: 60000 });
  await waitInPage(k, () => document.getElementById('statusText').textContent === 'En llamada', undefined,
    { what: 'the call at the console', timeout: 60000 });
  assert.equal(await app.eval('room.status'), 'active');
  await shot('in-call', k);
});

step("the technician hears the person's microphone", async () => {
  await clickInApp('#btnMic');
  await waitFor(() => app.eval('mic !== null && mic.readyState === "live" && mic.enabled'), { what: 'the microphone captured' });
  // The console plays what arrives; its receiver's audio energy grows with the fake device's tone.
  const energy = () => k.evaluate(async () => {
    const stats = await S.room.pc.getStats();
    let e = 0;
    stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') e += s.totalAudioEnergy || 0; });
    return e;
  });
  const first = await waitFor(async () => { const e = await energy(); return e > 0 && e; }, { what: 'sound at the console', timeout: 30000 });
  await waitFor(async () => (await energy()) > first, { what: 'more sound at the console' });
  assert.ok(await k.evaluate(() => document.getElementById('remoteAudio').srcObject.getAudioTracks()[0].readyState === 'live'));
});

step('chat both ways; markup from either side shows as text', async () => {
  await k.fill('#chatInput', 'Hola Ana, ¿me ves bien?');
  await k.press('#chatInput', 'Enter');
  await waitFor(async () => (await appText('lastBody')) === 'Hola Ana, ¿me ves bien?', { what: 'the message at the person' });
  assert.equal(await appText('lastWho'), 'Marta dice:');
  const markup = '<b>Sí</b> <img src=x onerror="window.pwned=1">';
  await app.eval(`document.getElementById('msg').value = ${JSON.stringify(markup)}; 1`);
  await clickInApp('#chatForm button[type=submit]');
  const line = await waitInPage(k, (text) => {
    const l = [...document.querySelectorAll('#chatlog .msg')].find((e) => !e.classList.contains('me'));
    return l && l.lastElementChild.textContent === text && { tags: l.querySelectorAll('b, img').length };
  }, markup, { what: "the person's line at the console" });
  assert.deepEqual(line, { tags: 0 });
  const own = await waitFor(() => app.eval(`(() => {
    const l = [...document.querySelectorAll('#chatLog .ln.client')].pop();
    return l && { text: l.textContent, tags: l.querySelectorAll('b, img').length };
  })()`), { what: "the person's own line back from the server" });
  assert.deepEqual(own, { text: `Tú: ${markup}`, tags: 0 });
  assert.equal(await app.eval('!!window.pwned'), false);
  assert.equal(await k.evaluate(() => !!window.pwned), false);
  await shot('chat', k);
});

step('the person shares the whole screen and the console shows it', async () => {
  await clickInApp('#btnShare');
  await waitFor(async () => (await appText('btnShare')) === 'Dejar de compartir', { what: 'sharing' });
  const size = await waitPicture(k);
  assert.equal(size.w * SCREEN.height, size.h * SCREEN.width, `the X screen's shape: ${JSON.stringify(size)}`);
  // Frames that are the X screen: Brivana's light window in the middle, the bare black root
  // window in the lower left corner.
  await waitFor(async () => (await videoBrightness(k, 0.5, 0.5)) > 150, { what: 'the window in the picture' });
  assert.ok((await videoBrightness(k, 0.03, 0.97)) < 40, 'the root window is black');
  await waitFor(async () => (await appText('statusText')) === 'En llamada con Marta · está viendo tu pantalla',
    { what: 'the sharing status' });
  await shot('sharing', k);
});

let bar;
step('the technician asks for control, the person allows it, and the bar shows on top', async () => {
  await k.click('#btnControl');
  await waitFor(() => appShows('mControl'), { what: 'the consent dialog' });
  await shot('consent', k);
  await clickInApp('#btnCtlYes');
  await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Devolver control', undefined,
    { what: 'rc-granted at the console' });
  bar = await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar window' });
  const barText = await waitFor(() => app.eval("document.querySelector('.txt')?.textContent", OVERLAY_URL), { what: 'the bar page' });
  assert.equal(barText, 'Un técnico está controlando tu equipo');
  assert.ok(bar.y < 60, `the bar is at the top: ${JSON.stringify(bar)}`);
  assert.ok(Math.abs(bar.x + 190 - SCREEN.width / 2) <= 2, `the bar is centred: ${JSON.stringify(bar)}`);
  assert.match(await app.xprop(bar.id, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);
  // The bar is a window the manager leaves alone (no frame, no list, every workspace); how it stays
  // above full-screen windows under real managers is checked in tests/app/bar-wm.test.mjs. Here:
  // after a click raises the main window, the manager lists that window and not the bar.
  await clickInApp('#title');
  const main = await mainWindow();
  const order = await stacking();
  assert.ok(order.includes(main.id) && !order.includes(bar.id), `the manager's own list: ${order}`);
  const { stdout: barInfo } = await run('xwininfo', ['-id', String(bar.id)]);
  assert.match(barInfo, /Override Redirect State: yes/);
  assert.match(barInfo, /Map State: IsViewable/);
  await recordConsoleCtl(k);
  await shot('control', k);
});

step("the technician's pointer, click and typing land on the X server", async () => {
  // A GTK entry of Debian's own, away from Brivana's windows.
  zenity = spawn('zenity', ['--entry', '--title', 'Prueba', '--text', 'Escribe:'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let typed = '';
  zenity.stdout.on('data', (d) => { typed += d; });
  const zenityDone = new Promise((resolve) => zenity.on('exit', (code) => resolve(code)));
  const zid = await waitFor(async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', '^Prueba$')).split(/\s+/)[0];
    } catch {
      return null;
    }
  }, { what: 'the test window' });
  await xdotool('windowmove', zid, 920, 520);
  await waitFor(async () => /Absolute upper-left X:\s+9[0-9][0-9]/.test((await run('xwininfo', ['-id', zid])).stdout),
    { what: 'the test window in place' });
  const geo = (await run('xwininfo', ['-id', zid])).stdout;
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(geo)[1]);
  const zx = num('Absolute upper-left X') + num('Width') / 2;
  const zy = num('Absolute upper-left Y') + num('Height') / 2;
  // Brivana keeps the keyboard focus until the click.
  await clickInApp('#title');
  await xdotool('mousemove', 5, 5);

  // The technician points at the test window's middle in the picture.
  const p = await videoPoint(k, zx / SCREEN.width, zy / SCREEN.height);
  await k.mouse.move(p.x, p.y, { steps: 4 });
  const move = await waitInPage(k, () => window.sentCtl.filter((m) => m.t === 'move').pop(), undefined, { what: 'a move sent' });
  const expected = [Math.floor(move.x * SCREEN.width + 0.5), Math.floor(move.y * SCREEN.height + 0.5)];
  await waitFor(async () => (await pointer()).join() === expected.join(), { what: `the X pointer at ${expected}` });
  assert.ok(Math.abs(expected[0] - zx) <= 3 && Math.abs(expected[1] - zy) <= 3, `${expected} vs ${zx},${zy}`);

  // The click gives the test window the focus; the typed text, accents included, reaches it.
  await k.mouse.click(p.x, p.y);
  await waitFor(async () => (await xdotool('getwindowfocus')) === zid, { what: 'the click to focus the test window' });
  const text = 'Señora Núñez, ¿qué tal? Ça va: 5€';
  await typeAtConsole(k, text);
  await k.keyboard.press('Enter');
  assert.equal(await zenityDone, 0);
  assert.equal(typed, `${text}\n`);
  zenity = null;
});

step('"Detener" on the bar, clicked on the X server, ends control and the console hears it', async () => {
  const r = await app.eval(`(() => {
    const b = document.getElementById('stop').getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];
  })()`, OVERLAY_URL);
  await xdotool('mousemove', Math.round(bar.x + r[0]), Math.round(bar.y + r[1]));
  await xdotool('click', 1);
  await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Pedir control', undefined,
    { what: 'rc-stopped at the console' });
  await waitFor(async () => !(await app.xWindowBySize(380, 54)), { what: 'the bar to go' });
  assert.equal(await app.eval('controlling'), false);
  await shot('stopped', k);
});

step('stopping the share while controlling ends control too', async () => {
  await k.click('#btnControl');
  await waitFor(() => appShows('mControl'), { what: 'the consent dialog again' });
  await clickInApp('#btnCtlYes');
  await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Devolver control', undefined,
    { what: 'control again' });
  await waitFor(() => app.xWindowBySize(380, 54), { what: 'the bar again' });
  await clickInApp('#btnShare');
  await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Pedir control', undefined,
    { what: 'rc-stopped after the share ended' });
  await waitFor(async () => !(await app.xWindowBySize(380, 54)), { what: 'the bar to go' });
  await waitInPage(k, () => !document.getElementById('noScreen').hidden, undefined, { what: 'no picture at the console' });
  assert.equal(await appText('btnShare'), 'Compartir mi pantalla');
});

step('Brivana restarts and resumes the live session', async () => {
  const result = await app.quit();
  assert.equal(result.code, 0);
  app = await launchApp({ home });
  await waitFor(() => appShows('panelSession'), { what: 'the resumed session panel' });
  assert.equal(await appText('title'), 'Soporte Brivana');
  await waitFor(async () => (await appText('statusText')) === 'En llamada con Marta', { what: 'the call again', timeout: 90000 });
  await shot('resumed', k);
});

step('the technician ends the session; the rating reaches the server; "Nueva sesión"', async () => {
  await k.click('#btnEnd');
  await k.click('.modal-bg .btn.danger');
  await waitFor(() => appShows('panelEnded'), { what: 'the end panel' });
  await clickInApp('#stars [data-r="4"]');
  await clickInApp('#btnRate');
  await waitFor(async () => !(await appShows('rate')), { what: 'the rating sent' });
  assert.deepEqual(await server.dbRow(`SELECT rating FROM sessions WHERE id = ${Number(sid)}`), ['4']);
  await shot('ended', k);

  await clickInApp('#btnNew');
  await waitFor(() => app.eval("document.readyState === 'complete' && !document.getElementById('panelJoin').hidden"),
    { what: 'the join panel after "Nueva sesión"' });
  assert.equal(await app.eval("localStorage.getItem('bv_sess')"), null);
  assert.equal(await app.eval("document.getElementById('name').value"), 'Ana');
  await shot('new', k);
});
