// A normal build never opens a debugging port, however the environment asks for one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import path from 'node:path';
import { ROOT, appEnv, freePort, makeHome, removeHome, sleep, waitFor, xtool } from './app.mjs';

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
  const env = appEnv(home, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${envPort}` });
  env.QTWEBENGINE_CHROMIUM_FLAGS += ` --remote-debugging-port=${flagPort}`;
  const proc = spawn(RELEASE_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    // Wait until the main window shows: by then the web engine is up.
    const ids = await waitFor(async () => {
      const { execFile } = await import('node:child_process');
      const out = await new Promise((resolve) =>
        execFile('xdotool', ['search', '--onlyvisible', '--pid', String(proc.pid)], (e, so) => resolve(e ? '' : so)));
      const found = out.split(/\s+/).filter(Boolean);
      return found.length ? found : null;
    }, { timeout: 30000, what: `the release build's window\n${stderr}` });
    await sleep(1500);
    assert.equal(await portOpen(envPort), false, 'no port from QTWEBENGINE_REMOTE_DEBUGGING');
    assert.equal(await portOpen(flagPort), false, 'no port from --remote-debugging-port');
    assert.doesNotMatch(stderr, /DevTools listening/);

    for (const id of ids) await xtool('brivana-x-close-window', [id]);
    const exit = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await removeHome(home);
  }
});
