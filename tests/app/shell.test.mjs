// The application shell, driven for real: windows, pages, bridge, storage, start-up.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import {
  MAIN_URL, ROOT, launchApp, makeHome, removeHome, sleep, spawnApp, waitFor, xdotool,
} from './app.mjs';

const SCREEN = { width: 1280, height: 800 };

describe('the running application', () => {
  let home;
  let app;

  before(async () => {
    home = await makeHome();
    app = await launchApp({ home });
  });

  after(async () => {
    if (app) await app.kill();
    await removeHome(home);
  });

  test('the main window opens centred at 460 x 740, titled "Brivana", with a minimum of 380 x 560', async () => {
    const main = await waitFor(() => app.xWindowBySize(460, 740), { what: 'the main window' });
    assert.equal(main.x, Math.round((SCREEN.width - 460) / 2));
    assert.equal(main.y, Math.round((SCREEN.height - 740) / 2));
    assert.deepEqual(await app.eval('[innerWidth, innerHeight, document.title]'), [460, 740, 'Brivana']);
    assert.match(await app.xprop(main.id, 'WM_NAME'), /"Brivana"/);

    const hints = await app.xprop(main.id, 'WM_NORMAL_HINTS');
    assert.match(hints, /minimum size: 380 by 560/);
    assert.doesNotMatch(hints, /maximum size/);
    // A 32 x 32 window icon is set.
    assert.match(await app.xprop(main.id, '_NET_WM_ICON'), /Icon \(32 x 32\)|^_NET_WM_ICON\(CARDINAL\) = 32, 32,/m);

    // It can be made larger.
    await waitFor(async () => {
      await xdotool('windowsize', main.id, 700, 760);
      return (await app.eval('innerWidth')) === 700;
    }, { what: 'the window to grow' });
  });

  test('index.html loads styles.css, rtc.js and app.js in that order, each byte for byte from the same origin', async () => {
    const client = await app.client();
    const requests = [];
    const types = new Map();
    const onRequest = (p) => requests.push(p.request.url);
    const onResponse = (p) => types.set(p.response.url, p.response.mimeType);
    client.on('Network.requestWillBeSent', onRequest);
    client.on('Network.responseReceived', onResponse);
    await client.Network.enable();
    await client.Page.enable();
    const loaded = client.Page.loadEventFired();
    await client.Page.reload({ ignoreCache: true });
    await loaded;
    await client.Network.disable();
    client.removeListener('Network.requestWillBeSent', onRequest);
    client.removeListener('Network.responseReceived', onResponse);

    const ours = requests.filter((u) => u.startsWith('brivana://app/'));
    assert.deepEqual(ours, [MAIN_URL, 'brivana://app/styles.css', 'brivana://app/rtc.js', 'brivana://app/app.js']);
    assert.equal(types.get(MAIN_URL), 'text/html');
    assert.equal(types.get('brivana://app/styles.css'), 'text/css');
    assert.equal(types.get('brivana://app/rtc.js'), 'text/javascript');

    await app.waitForReady();
    for (const name of ['index.html', 'styles.css', 'rtc.js', 'app.js', 'overlay.html']) {
      // XMLHttpRequest: the page's fetch sends relative paths to the support server.
      const served = await app.eval(`new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', ${JSON.stringify(name)});
        x.responseType = 'arraybuffer';
        x.onload = () => resolve([x.status, Array.from(new Uint8Array(x.response)), x.getResponseHeader('content-type')]);
        x.onerror = () => resolve([0, [], null]);
        x.send();
      })`);
      const onDisk = await readFile(path.join(ROOT, 'pages', name));
      assert.equal(served[0], 200, name);
      assert.ok(Buffer.from(served[1]).equals(onDisk), `${name} is served exactly as stored`);
    }
    const missing = await app.eval(`new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', 'nothing-here.js');
      x.onload = () => resolve(x.status);
      x.onerror = () => resolve('failed');
      x.send();
    })`);
    assert.notEqual(missing, 200);
  });

  test('hostBridge exists before the first page script runs', async () => {
    const client = await app.client();
    await client.Debugger.enable();
    await client.Page.enable();
    await client.Debugger.setInstrumentationBreakpoint({ instrumentation: 'beforeScriptExecution' });
    const seen = [];
    const onPaused = async ({ callFrames, data }) => {
      const url = (data && data.url) || (callFrames[0] && callFrames[0].url) || '';
      if (url.startsWith('brivana://app/') && seen.length === 0) {
        const r = await client.Debugger.evaluateOnCallFrame({
          callFrameId: callFrames[0].callFrameId,
          expression: 'typeof hostBridge + " " + typeof (window.hostBridge && hostBridge.invoke) + " " + typeof (window.hostBridge && hostBridge.listen)',
          returnByValue: true,
        });
        seen.push({ url, value: r.result.value });
      }
      await client.Debugger.resume();
    };
    client.on('Debugger.paused', onPaused);
    const loaded = client.Page.loadEventFired();
    await client.Page.reload({});
    await loaded;
    client.removeListener('Debugger.paused', onPaused);
    await client.Debugger.removeBreakpoint({ breakpointId: 'instrumentation:beforeScriptExecution' }).catch(() => {});
    await client.Debugger.disable();
    assert.deepEqual(seen, [{ url: 'brivana://app/rtc.js', value: 'object function function' }]);
    await app.waitForReady();
  });

  test('an unknown command rejects with its error value and the page keeps running', async () => {
    const result = await app.eval(`(async () => {
      const out = {};
      try { await hostBridge.invoke('rc_nothing', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
      try { await hostBridge.invoke('rc_apply', { events: 5 }); out.bad = 'resolved'; } catch (e) { out.bad = e; }
      out.after = await hostBridge.invoke('rc_screen');
      out.nothing = await hostBridge.invoke('rc_apply', { events: [] });
      return out;
    })()`);
    assert.match(result.unknown, /rc_nothing/);
    assert.match(result.bad, /events/);
    assert.match(result.bad, /rc_apply/);
    assert.deepEqual(result.after, [SCREEN.width, SCREEN.height]);
    assert.equal(result.nothing, null);
  });

  test('listen delivers {event, id, payload} to each subscription and the unlisten function removes one', async () => {
    const got = await app.eval(`(async () => {
      const got = [];
      const off1 = await hostBridge.listen('rc-stopped', (e) => got.push(['a', e]));
      await hostBridge.listen('rc-stopped', (e) => got.push(['b', e]));
      await hostBridge.invoke('rc_stop');
      await new Promise((r) => setTimeout(r, 200));
      off1();
      await hostBridge.invoke('rc_stop');
      await new Promise((r) => setTimeout(r, 200));
      return got;
    })()`);
    assert.equal(got.length, 3);
    assert.deepEqual(got.map(([who, e]) => [who, e.event, e.payload]), [
      ['a', 'rc-stopped', null], ['b', 'rc-stopped', null], ['b', 'rc-stopped', null]]);
    assert.notEqual(got[0][1].id, got[1][1].id);
    assert.equal(got[1][1].id, got[2][1].id);
  });

  test('pages of another origin get no working bridge, and the window never leaves the application origin', async () => {
    const reports = [];
    const foreign = createServer((req, res) => {
      if (req.url.startsWith('/report')) {
        reports.push(Object.fromEntries(new URL(req.url, 'http://x').searchParams));
        res.end('ok');
        return;
      }
      res.setHeader('content-type', 'text/html');
      res.end(`<!DOCTYPE html><script>
        let reach = 'none';
        try { parent.hostBridge.invoke('rc_start'); reach = 'called'; } catch (e) { reach = e.name; }
        navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name).then((mic) =>
          fetch('/report?bridge=' + typeof hostBridge + '&qt=' + typeof qt + '&parent=' + reach + '&mic=' + mic));
      </script>`);
    });
    await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
    const origin = `http://127.0.0.1:${foreign.address().port}`;
    try {
      await app.eval(`(() => {
        const f = document.createElement('iframe');
        f.allow = 'microphone; display-capture';
        f.src = ${JSON.stringify(`${origin}/frame.html`)};
        document.body.appendChild(f);
      })()`);
      await waitFor(() => reports.length > 0, { what: 'the foreign frame to report' });
      assert.deepEqual(reports[0], { bridge: 'undefined', qt: 'undefined', parent: 'SecurityError', mic: 'NotAllowedError' });
      await sleep(300);
      assert.equal((await app.pageTargets('brivana://app/overlay.html')).length, 0, 'no control bar was started');

      // Navigation away and new windows are refused.
      assert.equal(await app.eval(`window.open(${JSON.stringify(`${origin}/x.html`)}) === null`), true);
      await app.eval(`location.href = ${JSON.stringify(`${origin}/away.html`)}; 1`);
      await sleep(1000);
      assert.equal(await app.eval('location.href'), MAIN_URL);
      assert.equal((await app.targets()).filter((t) => t.type === 'page').length, 1);
    } finally {
      foreign.close();
      await app.eval('location.reload(); 1').catch(() => {});
      await app.waitForReady();
    }
  });
});

test('the application\'s own page may capture the microphone and, after a real click, the whole screen', async () => {
  const home = await makeHome();
  const app = await launchApp({ home });
  try {
    const mic = await app.eval(`navigator.mediaDevices.getUserMedia({ audio: true })
      .then((s) => s.getAudioTracks()[0].readyState, (e) => e.name)`);
    assert.equal(mic, 'live');

    await app.eval(`(() => {
      const b = document.createElement('button');
      b.id = 'shareProbe';
      b.textContent = 'share';
      b.style.cssText = 'position:fixed;left:10px;top:10px;width:120px;height:40px;z-index:99';
      b.onclick = () => {
        window.__share = navigator.mediaDevices.getDisplayMedia({ video: true })
          .then((s) => s.getVideoTracks()[0].getSettings(), (e) => e.name + ': ' + e.message);
      };
      document.body.appendChild(b);
      return true;
    })()`);
    const main = await app.xWindowBySize(460, 740);
    await xdotool('mousemove', main.x + 50, main.y + 30);
    await xdotool('click', 1);
    await waitFor(() => app.eval('!!window.__share'), { what: 'the click to reach the page' });
    const settings = await app.eval('window.__share');
    assert.equal(typeof settings, 'object', `screen capture failed: ${settings}`);
    assert.deepEqual([settings.width, settings.height], [SCREEN.width, SCREEN.height]);
  } finally {
    await app.kill();
    await removeHome(home);
  }
});

test('local storage survives quitting and starting again; closing the only window exits with success', async () => {
  const home = await makeHome();
  const value = `v-${Date.now()}-${Math.random()}`;
  let app = await launchApp({ home });
  try {
    await app.eval(`localStorage.setItem('bv_persist_test', ${JSON.stringify(value)}); 1`);
    const exit = await app.quit();
    assert.deepEqual(exit, { code: 0, signal: null });

    app = await launchApp({ home });
    assert.equal(await app.eval("localStorage.getItem('bv_persist_test')"), value);
  } finally {
    await app.kill();
    await removeHome(home);
  }
});

test('a start-up failure prints "error al iniciar Brivana: ..." and exits with a failure status', async () => {
  const home = await makeHome();
  try {
    const app = spawnApp({ home, env: { QT_QPA_PLATFORM: 'xcb', DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
    const { code } = await app.exitedWithin(30000);
    assert.match(app.stderr, /^error al iniciar Brivana: \S.*$/m);
    assert.notEqual(code, 0);
    assert.notEqual(code, null);
  } finally {
    await removeHome(home);
  }
});
