// However the application ends, the person's computer is left clean: the quit signals, a
// crash (SIGKILL), and closing the main window, each while the technician holds Shift and the
// left button and right after a page wrote to local storage. Runs on an Xvfb of its own started
// with -noreset, so that what a dead client left held stays visible.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  inputState, keymapText, launchApp, makeHome, removeHome, startPrivateXvfb, waitFor,
} from './app.mjs';

describe('a clean computer however Brivana ends', () => {
  let xvfb;
  let home;

  before(async () => {
    xvfb = await startPrivateXvfb();
    process.env.DISPLAY = xvfb.display;
    home = await makeHome();
  });

  after(async () => {
    if (xvfb) await xvfb.stop();
    if (home) await removeHome(home);
  });

  const invoke = (app, command, args) => app.invoke(command, args);

  // Control on, the pointer somewhere harmless, text typed on borrowed keycodes, then Shift and
  // the left button held.
  async function holdShiftAndButton(app) {
    await invoke(app, 'rc_start');
    await invoke(app, 'rc_apply', { events: [{ t: 'move', x: 1200, y: 700 }] });
    await invoke(app, 'rc_apply', { events: [{ t: 'text', text: 'é€ж' }] });
    await waitFor(async () => /\bU0436\b/.test(await keymapText()), { what: 'a borrowed keycode' });
    await invoke(app, 'rc_apply', { events: [{ t: 'keydown', k: 'Shift' }, { t: 'down' }] });
    await waitFor(async () => {
      const s = await inputState();
      return s.shift && s.button1;
    }, { what: 'Shift and the left button held' });
  }

  async function assertClean(what) {
    await waitFor(async () => {
      const s = await inputState();
      return !s.shift && !s.button1;
    }, { timeout: 5000, what: `Shift and the left button released after ${what}` });
    await waitFor(async () => !/\b(U0436|U20AC|EuroSign|eacute)\b/.test(await keymapText()),
      { timeout: 5000, what: `the borrowed keycodes given back after ${what}` });
  }

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} right after a page write: input released, keycodes back, the value kept`, async () => {
      const app = await launchApp({ home });
      try {
        await holdShiftAndButton(app);
        const value = `${signal}-${Date.now()}`;
        await app.eval(`localStorage.setItem('bv_sess', ${JSON.stringify(value)}); true`);
        const t0 = Date.now();
        app.proc.kill(signal);
        const exit = await app.exitedWithin(10000);
        const took = Date.now() - t0;
        assert.deepEqual(exit, { code: 0, signal: null }, `exit after ${signal}: ${app.stderr}`);
        assert.ok(took < 5000, `the application took ${took} ms to end`);
        await assertClean(signal);

        const again = await launchApp({ home });
        try {
          assert.equal(await again.eval("localStorage.getItem('bv_sess')"), value);
        } finally {
          await again.kill();
        }
      } finally {
        await app.kill();
      }
    });
  }

  test('SIGKILL while control is on: the guardian releases the input and gives the keycodes back', async () => {
    const app = await launchApp({ home });
    try {
      await holdShiftAndButton(app);
      app.proc.kill('SIGKILL');
      await app.exitedWithin(5000);
      await assertClean('SIGKILL');
    } finally {
      await app.kill();
    }
  });

  test('closing the main window while control is on stops control first, then the application ends', async () => {
    const app = await launchApp({ home });
    try {
      await holdShiftAndButton(app);
      await waitFor(() => app.xWindowBySize(380, 54), { what: 'the control bar' });
      const exit = await app.quit();
      assert.deepEqual(exit, { code: 0, signal: null });
      await assertClean('closing the main window');
    } finally {
      await app.kill();
    }
  });

  test('rc_stop right after a hostile batch settles at once; the batch is refused with its reason', async () => {
    const app = await launchApp({ home });
    try {
      await invoke(app, 'rc_start');
      await invoke(app, 'rc_apply', { events: [{ t: 'move', x: 1200, y: 700 }, { t: 'keydown', k: 'Shift' }] });
      const hostile = Array.from({ length: 200 }, () => ({ t: 'wheel', amount: 10000 }));
      // Sent together with the stop, from the page, as a hostile page would.
      const result = await app.eval(`(async () => {
        const batch = hostileBatch => hostBridge.invoke('rc_apply', { events: hostileBatch });
        const refused = batch(${JSON.stringify(hostile)}).then(() => 'resolved', (e) => String(e));
        const t0 = performance.now();
        await hostBridge.invoke('rc_stop');
        return { refused: await refused, stopMs: performance.now() - t0 };
      })()`);
      assert.match(result.refused, /rc_apply/);
      assert.match(result.refused, /2000000 wheel lines/);
      assert.ok(result.stopMs < 2000, `rc_stop took ${result.stopMs} ms`);
      await waitFor(async () => !(await inputState()).shift, { timeout: 2000, what: 'Shift released by rc_stop' });

      // The biggest batch the budget lets through still lets rc_stop settle quickly.
      await invoke(app, 'rc_start');
      const heavy = Array.from({ length: 2000 }, (_, i) => (i % 2 ? { t: 'wheel', amount: 2 } : { t: 'move', x: i % 1000, y: 5 }));
      const timing = await app.eval(`(async () => {
        const t0 = performance.now();
        const applied = hostBridge.invoke('rc_apply', { events: ${JSON.stringify(heavy)} });
        await hostBridge.invoke('rc_stop');
        await applied;
        return performance.now() - t0;
      })()`);
      assert.ok(timing < 2000, `a full-budget batch and rc_stop took ${timing} ms`);
    } finally {
      await app.kill();
    }
  });
});
