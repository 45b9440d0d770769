// The technician's "move" to the pointer having moved on the X server: a technician page in
// Debian's Chromium sends moves over the data channel, through the reference server's signalling
// on loopback, to the real application (testing build), which batches them per display frame and
// injects them; a small XInput 2 client (x_pointer_watch.cpp) reports when the X server moved
// the pointer. Both sides read the same wall clock.
//   1. isolated moves, one every 50 ms: p50 and p99 (targets ≤ 12 ms and ≤ 25 ms);
//   2. 1000 moves per second for 10 s: the lag of each second, which must not grow.
//   node bench/e2e/move-latency.mjs            (needs DISPLAY and the testing build)
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { launchBrowser, openTechPage } from '../../tests/harness/browser.mjs';
import { startServer } from '../../tests/harness/server.mjs';
import { consoleDir } from '../../tests/pages/fixtures/pages.mjs';
import { launchApp, makeHome, removeHome, waitFor, xdotool } from '../../tests/app/app.mjs';
import { BUILD, percentile, requireDisplay, verdict } from '../app/launch.mjs';

const WATCH_BIN = path.join(BUILD, 'bench/e2e/brivana-bench-pointer-watch');

requireDisplay();

// Where the X pointer went and when (µs since 1970), as the watcher reports it.
function watchPointer() {
  const proc = spawn(WATCH_BIN, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = [];
  let ready;
  const isReady = new Promise((resolve) => { ready = resolve; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line === 'ready') return ready();
    const [at, x, y] = line.split(' ').map(Number);
    seen.push({ at: at / 1000, x, y });
  });
  return { seen, isReady, stop: () => proc.kill() };
}

// The page's element centre on the X screen, for a real click.
async function screenPoint(app, id) {
  const [wx, wy] = await app.eval('[window.screenX, window.screenY]');
  const win = (await app.xWindows()).find((w) => Math.abs(w.x - wx) < 60 && Math.abs(w.y - wy) < 60)
    || (await app.xWindows())[0];
  const r = await app.eval(`(() => { const r = document.getElementById('${id}').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
  return [Math.round(win.x + r[0]), Math.round(win.y + r[1])];
}

const server = await startServer({ allowOrigin: 'brivana://app', consoleDir });
const browser = await launchBrowser();
const home = await makeHome();
let app;
let watch;
try {
  const techAccount = await server.addTech();
  const tech = await server.techLogin(techAccount.user, techAccount.password);
  const { id, code } = await tech.createSession();

  app = await launchApp({ home });
  await app.eval(`(() => {
    document.querySelector('details.srv').open = true;
    document.getElementById('server').value = ${JSON.stringify(server.url)};
    document.getElementById('code').value = ${JSON.stringify(code)};
    document.getElementById('name').value = 'Banco de pruebas';
    document.getElementById('consent').checked = true;
    document.getElementById('btnJoin').click();
  })()`);
  await waitFor(() => app.eval("!document.getElementById('panelSession').hidden"), { what: 'the session panel' });
  await tech.take(id);

  const page = await openTechPage(browser, server, `tech.html#${encodeURIComponent(tech.csrf)}`, tech);
  await page.evaluate((sid) => { window.makeRoom(sid, 'tech'); window.room.start(); }, id);
  await page.waitForFunction(() => window.room.connected && window.room.dc && window.room.dc.readyState === 'open',
    null, { timeout: 60000 });

  // Screen capture needs a real click on the share button.
  const [sx, sy] = await screenPoint(app, 'btnShare');
  await xdotool('mousemove', sx, sy, 'click', 1);
  await waitFor(() => app.eval("document.getElementById('btnShare').classList.contains('danger')"),
    { what: 'screen sharing' });
  await page.evaluate(() => window.room.ctl({ t: 'rc-request' }));
  await waitFor(() => app.eval("!document.getElementById('mControl').hidden"), { what: 'the consent dialog' });
  await app.eval("document.getElementById('btnCtlYes').click()");
  await page.waitForFunction(() => window.eventsOf('ctl').some((e) => e.args[0].t === 'rc-granted'), null,
    { timeout: 30000 });

  const [W, H] = await app.eval("hostBridge.invoke('rc_screen')");
  watch = watchPointer();
  await watch.isReady;

  // Sends `count` moves, `perSecond` of them a second, each to a pixel of its own (a row per 1000
  // moves); answers when each left, in page time converted to the wall clock.
  const send = (count, perSecond) => page.evaluate(async ({ count, perSecond, W, H }) => {
    const sent = [];
    const t0 = performance.now();
    let i = 0;
    while (i < count) {
      const due = Math.min(count, Math.floor(((performance.now() - t0) * perSecond) / 1000) + 1);
      for (; i < due; i++) {
        const x = 100 + (i % 1000);
        const y = 100 + Math.floor(i / 1000) * 40;
        const at = performance.timeOrigin + performance.now();
        window.room.ctl({ t: 'move', x: (x + 0.25) / W, y: (y + 0.25) / H });
        sent.push({ at, x, y });
      }
      await new Promise((r) => setTimeout(r, perSecond >= 1000 ? 0 : 1000 / perSecond));
    }
    return sent;
  }, { count, perSecond, W, H });

  // For each move: when the pointer reached it, or a later move's pixel (which it passed through).
  const latencies = (sent) => {
    const index = new Map(sent.map((s, i) => [`${s.x},${s.y}`, i]));
    const firstReach = new Array(sent.length).fill(Infinity);
    for (const s of watch.seen) {
      const i = index.get(`${s.x},${s.y}`);
      if (i !== undefined && s.at < firstReach[i]) firstReach[i] = s.at;
    }
    for (let i = sent.length - 2; i >= 0; i--) firstReach[i] = Math.min(firstReach[i], firstReach[i + 1]);
    return sent.map((s, i) => ({ sentAt: s.at, ms: firstReach[i] - s.at }));
  };

  await send(50, 20);  // warm-up
  await new Promise((r) => setTimeout(r, 500));
  watch.seen.length = 0;
  const single = latencies(await send(400, 20));
  await new Promise((r) => setTimeout(r, 500));
  const sortedSingle = single.map((l) => l.ms).sort((a, b) => a - b);

  watch.seen.length = 0;
  const flood = latencies(await send(10000, 1000));
  await new Promise((r) => setTimeout(r, 1000));
  const lost = flood.filter((l) => !Number.isFinite(l.ms)).length;
  const start = flood[0].sentAt;
  const perSecond = [];
  for (let s = 0; s < 10; s++) {
    const slice = flood.filter((l) => l.sentAt - start >= s * 1000 && l.sentAt - start < (s + 1) * 1000)
      .map((l) => l.ms).sort((a, b) => a - b);
    perSecond.push({ p50: percentile(slice, 0.5), p99: percentile(slice, 0.99), n: slice.length });
  }

  const p50 = percentile(sortedSingle, 0.5);
  const p99 = percentile(sortedSingle, 0.99);
  console.log(`Technician "move" to the X pointer, over the data channel on loopback (screen ${W} x ${H})`);
  console.log(`isolated moves (${single.length}, one every 50 ms): p50 ${p50.toFixed(1)} ms (target ≤ 12): ${verdict(p50 <= 12)}; ` +
    `p99 ${p99.toFixed(1)} ms (target ≤ 25): ${verdict(p99 <= 25)}; max ${sortedSingle.at(-1).toFixed(1)} ms`);
  console.log(`1000 moves a second for 10 s (${flood.length} sent, ${lost} never reached):`);
  console.log('  second  moves   p50 lag   p99 lag');
  perSecond.forEach((s, i) => console.log(`  ${String(i + 1).padStart(6)} ${String(s.n).padStart(6)} ${s.p50.toFixed(1).padStart(7)} ms ${s.p99.toFixed(1).padStart(7)} ms`));
  const growth = perSecond[9].p50 - perSecond[0].p50;
  console.log(`lag growth from the first to the last second: ${growth.toFixed(1)} ms (target: none, taken as < 5 ms): ${verdict(growth < 5 && lost === 0)}`);
} finally {
  watch?.stop();
  await app?.kill();
  await removeHome(home);
  await browser.close();
  await server.cleanup();
}
