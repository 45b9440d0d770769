// rc_screen, rc_start, rc_stop and rc_apply called from the real main page,
// carried out by the real X server; checked from outside the application.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { OVERLAY_URL, inputState, launchApp, makeHome, removeHome, sleep, waitFor, xdotool } from './app.mjs';

const SCREEN = { width: 1280, height: 800 };

describe('control commands through the page bridge', () => {
  let home;
  let app;

  const invoke = (command, args) => app.invoke(command, args);
  const apply = (events) => invoke('rc_apply', { events });
  const stoppedEvents = () => app.eval('window.__stopped.length');
  const overlays = async () => (await app.pageTargets(OVERLAY_URL)).length;
  const pointerAt = async (x, y) => {
    await xdotool('mousemove', x, y);
    await waitFor(async () => {
      const s = await inputState();
      return s.x === x && s.y === y;
    }, { what: `pointer at ${x},${y}` });
  };

  before(async () => {
    home = await makeHome();
    app = await launchApp({ home });
    await app.eval("window.__stopped = []; hostBridge.listen('rc-stopped', (e) => __stopped.push(e)).then(() => true)");
  });

  after(async () => {
    if (app) await app.kill();
    await removeHome(home);
  });

  beforeEach(async () => {
    await invoke('rc_stop');
    await waitFor(async () => (await overlays()) === 0, { what: 'no control bar' });
    await app.eval('window.__stopped.length = 0');
  });

  test('rc_screen answers the size of the X screen', async () => {
    assert.deepEqual(await invoke('rc_screen'), [SCREEN.width, SCREEN.height]);
  });

  test('rc_apply before rc_start and after rc_stop answers null and moves nothing', async () => {
    await pointerAt(20, 20);
    assert.equal(await apply([{ t: 'move', x: 600, y: 400 }]), null);
    await invoke('rc_start');
    await invoke('rc_stop');
    assert.equal(await apply([{ t: 'move', x: 610, y: 410 }]), null);
    await sleep(300);
    const s = await inputState();
    assert.deepEqual([s.x, s.y], [20, 20]);
  });

  test('rc_start puts up one always-on-top bar at the top centre; batches then move the pointer in order', async () => {
    await invoke('rc_start');
    assert.equal(await invoke('rc_start'), null);
    const bar = await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar' });
    await sleep(300);
    assert.equal(await overlays(), 1, 'a second rc_start makes no second bar');
    assert.equal(bar.x, (SCREEN.width - 380) / 2);
    assert.ok(bar.y >= 0 && bar.y < 40, `bar at the top (y=${bar.y})`);
    assert.match(await app.xprop(bar.id, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);
    assert.match(await app.xprop(bar.id, 'WM_NAME'), /"Brivana"/);
    const text = await app.eval("document.querySelector('.txt').textContent + '|' + document.getElementById('stop').textContent", OVERLAY_URL);
    assert.equal(text, 'Un técnico está controlando tu equipo|Detener');

    await apply([{ t: 'move', x: 100, y: 100 }, { t: 'move', x: 641, y: 401 }]);
    await apply([{ t: 'move', x: 642, y: 402 }]);
    await apply([{ t: 'move', x: 643, y: 403, foo: { deep: [1, 2, { x: 'ignored' }] } }]);
    await waitFor(async () => {
      const s = await inputState();
      return s.x === 643 && s.y === 403;
    }, { what: 'the last move' });
  });

  test('a malformed batch rejects, naming events and rc_apply, and changes nothing; the next batch is carried out', async () => {
    await invoke('rc_start');
    await pointerAt(30, 30);
    const err = await apply([{ t: 'move', x: 500, y: 500 }, { t: 'move', x: 10.5, y: 1 }]).then(
      () => 'resolved', (e) => e.message);
    assert.match(err, /events/);
    assert.match(err, /rc_apply/);
    const noT = await apply([{ x: 1, y: 1 }]).then(() => 'resolved', (e) => e.message);
    assert.match(noT, /rc_apply/);
    await sleep(300);
    assert.equal((await inputState()).x, 30);
    await apply([{ t: 'move', x: 77, y: 88 }]);
    await waitFor(async () => (await inputState()).x === 77, { what: 'the well-formed batch' });
  });

  test('rc_stop closes the bar, emits rc-stopped to the page, and releases a held Shift and left button', async () => {
    await invoke('rc_start');
    await waitFor(async () => (await overlays()) === 1, { what: 'the control bar page' });
    await pointerAt(700, 500);
    await apply([{ t: 'keydown', k: 'Shift' }, { t: 'down' }]);
    await waitFor(async () => {
      const s = await inputState();
      return s.shift && s.button1;
    }, { what: 'Shift and the left button held' });

    assert.equal(await invoke('rc_stop'), null);
    await waitFor(async () => {
      const s = await inputState();
      return !s.shift && !s.button1;
    }, { what: 'Shift and the left button released' });
    await waitFor(async () => (await overlays()) === 0 && !(await app.xWindowBySize(380, 54)), { what: 'the bar to go' });
    await waitFor(async () => (await stoppedEvents()) === 1, { what: 'rc-stopped' });
    assert.deepEqual(await app.eval('window.__stopped[0].payload'), null);
  });

  test('rc_stop with control off and no bar still emits rc-stopped', async () => {
    await invoke('rc_stop');
    await invoke('rc_stop');
    await waitFor(async () => (await stoppedEvents()) === 2, { what: 'two rc-stopped events' });
  });

  test('closing the bar by other means keeps control on; the next rc_start makes a new bar', async () => {
    await invoke('rc_start');
    const bar = await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar' });
    await app.closeXWindow(bar.id);
    await waitFor(async () => (await overlays()) === 0 && !(await app.xWindowBySize(380, 54)), { what: 'the bar to close' });
    await sleep(200);
    assert.equal(await stoppedEvents(), 0, 'no rc-stopped');

    await apply([{ t: 'move', x: 321, y: 123 }]);
    await waitFor(async () => (await inputState()).x === 321, { what: 'input still carried out' });

    await invoke('rc_start');
    await waitFor(() => app.xWindowBySize(380, 54), { what: 'a new control bar' });
    assert.equal(await overlays(), 1);
  });

  test('pressing "Detener" on the bar ends control and the main page receives rc-stopped', async () => {
    await invoke('rc_start');
    const bar = await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar' });
    await waitFor(() => app.eval("document.readyState === 'complete'", OVERLAY_URL), { what: 'the bar page' });
    const box = await app.eval(
      "(() => { const r = document.getElementById('stop').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()",
      OVERLAY_URL);
    // A real click from the X server, where the person would click.
    await pointerAt(Math.round(bar.x + box[0]), Math.round(bar.y + box[1]));
    await xdotool('click', 1);
    await waitFor(async () => (await stoppedEvents()) === 1, { what: 'rc-stopped after the click' });
    await waitFor(async () => !(await app.xWindowBySize(380, 54)), { what: 'the bar to go' });
    await pointerAt(40, 40);
    await apply([{ t: 'move', x: 500, y: 500 }]);
    await sleep(300);
    assert.equal((await inputState()).x, 40, 'control is off');
  });

  test('text and keys typed through the bridge reach the focused page exactly', async () => {
    await invoke('rc_start');
    await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar' });
    const main = await app.xWindowBySize(...(await app.eval('[innerWidth, innerHeight]')));
    await app.eval(`(() => {
      const field = document.getElementById('name');
      field.value = '';
      window.__keys = [];
      field.addEventListener('keydown', (e) => __keys.push(e.key));
      return true;
    })()`);
    // Click into the name field with a real click, as the technician would.
    const at = await app.eval("(() => { const r = document.getElementById('name').getBoundingClientRect(); return [r.x + 20, r.y + r.height / 2]; })()");
    await apply([{ t: 'move', x: Math.round(main.x + at[0]), y: Math.round(main.y + at[1]) }, { t: 'click' }]);
    await waitFor(() => app.eval("document.activeElement && document.activeElement.id === 'name'"), { what: 'focus in the field' });

    const text = '¿Qué tal, señor? Ñandú €5';
    await apply([{ t: 'text', text }]);
    await waitFor(async () => (await app.eval("document.getElementById('name').value")) === text,
      { what: 'the typed text' });
    await app.eval('__keys.length = 0');
    await apply([{ t: 'key', k: 'Backspace' }, { t: 'key', k: 'A' }, { t: 'key', k: 'enter' }, { t: 'key', k: 'Space' }]);
    await waitFor(async () => (await app.eval("document.getElementById('name').value")) === '¿Qué tal, señor? Ñandú €a ',
      { what: 'the keys' });
    // "A" is the same key as "a", without Shift; "enter" in small letters is no key.
    assert.deepEqual(await app.eval('__keys'), ['Backspace', 'a', ' ']);
  });
});
