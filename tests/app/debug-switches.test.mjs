// Debugging switches smuggled to the web engine in every form it reads: the normal build opens no
// DevTools port, and refuses to start when a switch is named in a form it cannot check.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import path from 'node:path';
import { ROOT, freePort, makeHome, removeHome, sleep, spawnApp, waitFor } from './app.mjs';

const RELEASE_BIN = process.env.BRIVANA_RELEASE_APP_BIN || path.join(ROOT, 'build/src/brivana');
const BASE_FLAGS = '--disable-gpu --use-fake-device-for-media-stream --disable-background-networking';

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Each form as [what, environment, program arguments] for a port P. The engine reads the program's
// arguments after --webEngineArgs only while QTWEBENGINE_CHROMIUM_FLAGS is unset.
const SMUGGLED = [
  ['one dash in the variable', (p) => ({ flags: `${BASE_FLAGS} -remote-debugging-port=${p}` })],
  ['a quoted switch in the variable', (p) => ({ flags: `${BASE_FLAGS} "--remote-debugging-port=${p}"` })],
  ['quotes inside the name', (p) => ({ flags: `${BASE_FLAGS} --remote-"debugging"-port=${p}` })],
  ['a tab before the switch', (p) => ({ flags: `${BASE_FLAGS} \t--remote-debugging-port=${p}` })],
  ['after --webEngineArgs', (p) => ({ args: ['--webEngineArgs', ...BASE_FLAGS.split(' '), `--remote-debugging-port=${p}`] })],
  ['one dash after --webEngineArgs', (p) => ({ args: ['--webEngineArgs', ...BASE_FLAGS.split(' '), `-remote-debugging-port=${p}`] })],
  ['after --WEBENGINEARGS', (p) => ({ args: ['--WEBENGINEARGS', ...BASE_FLAGS.split(' '), `--remote-debugging-port=${p}`] })],
];

function launch(home, { flags, args = [] }) {
  return spawnApp({ bin: RELEASE_BIN, home, args, env: { QTWEBENGINE_CHROMIUM_FLAGS: flags } });
}

describe('smuggled debugging switches against the normal build', () => {
  for (const [what, form] of SMUGGLED) {
    test(`${what}: no port opens and the application runs`, async () => {
      const home = await makeHome();
      const port = await freePort();
      const app = launch(home, form(port));
      try {
        const [main] = await waitFor(async () => {
          const windows = await app.xWindows();
          return windows.length ? windows : null;
        }, { what: "the normal build's window" });
        // The engine (and any DevTools server) is up before the window shows; allow it a moment.
        await sleep(1500);
        assert.equal(await portOpen(port), false, `port ${port} stays closed`);
        assert.doesNotMatch(app.stderr, /DevTools listening|[Rr]emote debugging server/);
        await app.closeXWindow(main.id);
        assert.deepEqual(await app.exitedWithin(20000), { code: 0, signal: null });
      } finally {
        await app.kill();
        await removeHome(home);
      }
    });
  }

  test('a switch named in a form that is not read as one: start refused with a clear message', async () => {
    const cases = [
      { flags: `${BASE_FLAGS} ---remote-debugging-port=9` },
      { flags: `${BASE_FLAGS} "--js-flags=x --remote-debugging-port=9"` },
      { flags: BASE_FLAGS, args: ['--webEngineArgs', '--disable-gpu\t--remote-debugging-port=9'] },
    ];
    for (const form of cases) {
      const home = await makeHome();
      const app = launch(home, form);
      try {
        const result = await app.exitedWithin(20000);
        assert.deepEqual(result, { code: 1, signal: null }, JSON.stringify(form));
        assert.match(app.stderr, /^error al iniciar Brivana: refusing an argument that names a debugging switch: .*remote-debugging-port=9/m);
      } finally {
        await app.kill();
        await removeHome(home);
      }
    }
  });
});
