// The stop key in the real application: pressed on the person's own keyboard
// (a second master device, as a second keyboard plugged in), it ends control
// as rc_stop does even while the main page's script is busy; sent by the
// technician through rc_apply, it does nothing.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { OVERLAY_URL, inputState, launchApp, makeHome, removeHome, waitFor, xdotool, xtool } from './app.mjs';

const run = promisify(execFile);
const PERSON = 'brivana-stop-person';
const COMBO = 'Control_L+Alt_L+Shift_L+Escape';

describe('the stop key', () => {
  let home;
  let app;

  const invoke = (command, args) => app.invoke(command, args);
  const apply = (events) => invoke('rc_apply', { events });
  const overlays = async () => (await app.pageTargets(OVERLAY_URL)).length;
  const person = (...args) => xtool('brivana-x-person-input', [PERSON, ...args]);

  before(async () => {
    home = await makeHome();
    app = await launchApp({ home });
    // After the application is up: an X server without -noreset resets when its last client goes,
    // and a reset forgets the new master device.
    await run('xinput', ['remove-master', `${PERSON} pointer`]).catch(() => {});
    await run('xinput', ['create-master', PERSON]);
    await app.eval("window.__stopped = []; hostBridge.listen('rc-stopped', (e) => __stopped.push(e)).then(() => true)");
  });

  after(async () => {
    if (app) await app.kill();
    await removeHome(home);
    await run('xinput', ['remove-master', `${PERSON} pointer`]).catch(() => {});
  });

  test('the technician cannot send it; the person ends control with it while the page is busy', async () => {
    await invoke('rc_start');
    await waitFor(async () => (await overlays()) === 1, { what: 'the control bar page' });

    // Through the injector: refused, control stays on.
    await apply([
      { t: 'keydown', k: 'Control' }, { t: 'keydown', k: 'Alt' }, { t: 'keydown', k: 'Shift' },
      { t: 'key', k: 'Escape' },
      { t: 'keyup', k: 'Shift' }, { t: 'keyup', k: 'Alt' }, { t: 'keyup', k: 'Control' },
    ]);
    await xdotool('mousemove', 640, 400);
    await apply([{ t: 'move', x: 700, y: 500 }, { t: 'keydown', k: 'Shift' }, { t: 'down' }]);
    await waitFor(async () => {
      const s = await inputState();
      return s.x === 700 && s.y === 500 && s.shift && s.button1;
    }, { what: 'the technician holding Shift and the left button' });
    assert.equal(await overlays(), 1, 'the bar is still up');
    assert.equal(await app.eval('window.__stopped.length'), 0, 'no rc-stopped');

    // The main page is busy for a few seconds; the person presses the key.
    await app.eval('setTimeout(() => { const end = Date.now() + 4000; while (Date.now() < end); }, 0); true');
    await person('key', COMBO);
    await waitFor(async () => {
      const s = await inputState();
      return !s.shift && !s.button1;
    }, { what: 'held input let go of' });
    await waitFor(async () => (await overlays()) === 0 && !(await app.xWindowBySize(380, 54)), { what: 'the bar to go' });
    await waitFor(async () => (await app.eval('window.__stopped.length')) === 1, { what: 'rc-stopped' });

    // Control is off: the technician's input no longer lands.
    await apply([{ t: 'move', x: 300, y: 200 }]);
    const s = await inputState();
    assert.notDeepEqual([s.x, s.y], [300, 200]);
  });
});
