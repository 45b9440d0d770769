// Control-message latency between two rooms on loopback, through the reference server:
// over the open "ctl" data channel, and over the signalling path (data channel closed).
//
//   BRIVANA_SERVER_BIN=build-session/server/brivana-server node bench/session/ctl-latency.mjs [count]
//
// Prints p50/p99 (ms) of one-way latency, technician to client, for `count` messages (default
// 1000) on each path. Both pages run in one Chromium on this machine, so both read one clock.
/* global makeRoom, room -- defined by the test page fixtures */

import { startServer, newSession } from '../../tests/harness/server.mjs';
import { launchBrowser, serveStatic, openPage, openTechPage } from '../../tests/harness/browser.mjs';
import { clientRoutes, consoleDir } from '../../tests/pages/fixtures/pages.mjs';

const COUNT = Number(process.argv[2] || 1000);
const DC_GAP_MS = 5;
const SIGNAL_GAP_MS = 20;
const POLL_MS = 700;

function pct(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function summary(name, lat) {
  const s = [...lat].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return { name, n: s.length, p50: pct(s, 50), p99: pct(s, 99), mean, max: s[s.length - 1] };
}

async function pair(browser, web, server, { signalOnly }) {
  const s = await newSession(server);
  const client = await openPage(browser, null);
  await client.addInitScript((v) => localStorage.setItem('bv_server', v), server.url);
  await client.goto(web.url + 'client-rec.html');
  const tech = await openTechPage(browser, server, 'tech.html#' + encodeURIComponent(s.tech.csrf), s.tech);
  await client.evaluate(([sid, auth, only]) => {
    AUTH = auth;
    makeRoom(sid, 'client');
    if (only) room.rebuild = () => {};
    window.lat = [];
    room.on('ctl', (m) => { if (m.t === 'bench') window.lat.push(performance.timeOrigin + performance.now() - m.at); });
    room.start();
  }, [s.id, s.client.auth, signalOnly]);
  await tech.evaluate(([sid, only]) => {
    makeRoom(sid, 'tech');
    if (only) room.rebuild = () => {};
    room.start();
  }, [s.id, signalOnly]);
  return { client, tech };
}

async function run(tech, client, gap, timeoutMs) {
  await tech.evaluate(([n, g]) => new Promise((resolve) => {
    let i = 0;
    const tick = () => {
      room.ctl({ t: 'bench', i, at: performance.timeOrigin + performance.now() });
      i += 1;
      if (i < n) setTimeout(tick, g); else resolve();
    };
    tick();
  }), [COUNT, gap]);
  await client.waitForFunction((n) => window.lat.length >= n, COUNT, { timeout: timeoutMs, polling: 100 });
  return client.evaluate(() => window.lat);
}

const browser = await launchBrowser();
const web = await serveStatic(clientRoutes());
const server = await startServer({ allowOrigin: web.origin, consoleDir });
try {
  const a = await pair(browser, web, server, { signalOnly: false });
  await a.client.waitForFunction(() => room.dc && room.dc.readyState === 'open' && room.connected, null, { timeout: 60000 });
  await a.tech.waitForFunction(() => room.dc && room.dc.readyState === 'open', null, { timeout: 60000 });
  const dc = summary('data channel', await run(a.tech, a.client, DC_GAP_MS, 120000));
  await a.client.context().close();
  await a.tech.context().close();

  const b = await pair(browser, web, server, { signalOnly: true });
  await b.tech.waitForFunction(() => room.status !== null, null, { timeout: 60000 });
  await b.client.waitForFunction(() => room.status !== null, null, { timeout: 60000 });
  const sig = summary('signalling path', await run(b.tech, b.client, SIGNAL_GAP_MS, 180000));

  const f = (x) => x.toFixed(1).padStart(8);
  console.log(`control-message latency, technician to client, ${COUNT} messages each (ms)`);
  console.log('path                    n      p50      p99     mean      max');
  for (const r of [dc, sig]) console.log(`${r.name.padEnd(18)} ${String(r.n).padStart(6)} ${f(r.p50)} ${f(r.p99)} ${f(r.mean)} ${f(r.max)}`);
  console.log(`target: data channel p99 <= 5 ms: ${dc.p99 <= 5 ? 'met' : 'NOT met'} (${dc.p99.toFixed(1)})`);
  console.log(`target: signalling p50 <= poll ${POLL_MS} ms + 60 ms: ${sig.p50 <= POLL_MS + 60 ? 'met' : 'NOT met'} (${sig.p50.toFixed(1)})`);
} finally {
  await browser.close();
  await web.stop();
  await server.cleanup();
}
