// A normal build never opens a debugging port, however the environment asks for one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import path from 'node:path';
import { ROOT, appEnv, freePort, makeHome, removeHome, sleep, spawnApp, waitFor } from './app.mjs';

const RELEASE_BIN = process.env.BRIVANA_RELEASE_APP_BIN || path.join(ROOT, 'build/src/brivana');

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

test('the normal build offers no DevTools port through QTWEBENGINE_REMOTE_DEBUGGING or Chromium flags', async () => {
  const home = await makeHome();
  const envPort = await freePort();
  const flagPort = await freePort();
  const app = spawnApp({
    bin: RELEASE_BIN,
    home,
    env: {
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${envPort}`,
      QTWEBENGINE_CHROMIUM_FLAGS: `${appEnv(home).QTWEBENGINE_CHROMIUM_FLAGS} --remote-debugging-port=${flagPort}`,
    },
  });
  try {
    // Wait until the main window shows: by then the web engine is up.
    const [main] = await waitFor(async () => {
      const windows = await app.xWindows();
      return windows.length ? windows : null;
    }, { what: "the release build's window" });
    await sleep(1500);
    assert.equal(await portOpen(envPort), false, 'no port from QTWEBENGINE_REMOTE_DEBUGGING');
    assert.equal(await portOpen(flagPort), false, 'no port from --remote-debugging-port');
    assert.doesNotMatch(app.stderr, /DevTools listening/);

    await app.closeXWindow(main.id);
    assert.deepEqual(await app.exitedWithin(20000), { code: 0, signal: null });
  } finally {
    await app.kill();
    await removeHome(home);
  }
});
