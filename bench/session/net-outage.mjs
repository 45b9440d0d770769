// A call across the test network of tests/net (network namespaces, the client's link through the
// impairer): connect time and pointer-move latency with 150 ms of delay each way and 2 % loss, and
// the time the call takes to come back after blackouts of the client's link.
//
//   BRIVANA_SERVER_BIN=build-test/server/brivana-server node bench/session/net-outage.mjs [sessions]
//
// Needs root (network namespaces) and build-test/tests/tools/brivana-net-impairer. Prints figures;
// both browsers run on this machine, so one-way times are read on one clock.
/* global room -- defined by the test page fixtures */

import { setUpNet, tearDownNet, openSession, startRooms, callUp } from '../../tests/net/fixture.mjs';
import { unavailable } from '../../tests/net/netns.mjs';
import { sleep } from '../../tests/harness/wait.mjs';

const SESSIONS = Number(process.argv[2] || 5);
const MOVE_SECONDS = 30;
const MOVE_GAP_MS = 16;

function pct(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, p50: pct(s, 50), p99: pct(s, 99), max: s[s.length - 1] };
}

const f = (x) => x.toFixed(0).padStart(7);

const why = unavailable();
if (why) {
  console.log('skipped: ' + why);
  process.exit(0);
}

const stack = await setUpNet();
const cleanups = [];
const later = (fn) => cleanups.push(fn);
try {
  // Connect time under delay and loss, from the start of both rooms to both calls up.
  const connect = [];
  let last = null;
  for (let i = 0; i < SESSIONS; i += 1) {
    await stack.net.impairer.delay(0);
    await stack.net.impairer.loss(0);
    const mine = [];
    const pages = await openSession((fn) => mine.push(fn), stack);
    await stack.net.impairer.delay(150);
    await stack.net.impairer.loss(0.02);
    const t0 = Date.now();
    await startRooms(pages);
    await Promise.all([callUp(pages.client, 'client'), callUp(pages.tech, 'tech')]);
    connect.push(Date.now() - t0);
    if (i < SESSIONS - 1) for (const fn of mine) await fn();
    else cleanups.push(...mine);
    last = pages;
  }

  // Pointer moves at 60 per second for 30 s over the "ctl" channel (ordered, reliable) and, for
  // comparison, over an unordered channel without retransmits made for this measurement only.
  const { client, tech } = last;
  await client.evaluate(() => {
    window.moveLat = { ctl: [], bare: [] };
    const note = (kind) => (m) => {
      if (m.t === 'move' && m.at) window.moveLat[kind].push(performance.timeOrigin + performance.now() - m.at);
    };
    room.on('ctl', note('ctl'));
    // the room takes any announced channel as its control channel: keep this one apart
    const bind = room.bindDC.bind(room);
    room.bindDC = (ch) => {
      if (ch.label !== 'bench-moves') return bind(ch);
      ch.onmessage = (ev) => note('bare')(JSON.parse(ev.data));
      return undefined;
    };
  });
  await tech.evaluate(() => {
    window.bare = room.pc.createDataChannel('bench-moves', { ordered: false, maxRetransmits: 0 });
    return new Promise((resolve) => { window.bare.onopen = resolve; });
  });
  const sent = await tech.evaluate(([secs, gap]) => new Promise((resolve) => {
    const end = Date.now() + secs * 1000;
    let i = 0;
    const tick = () => {
      i += 1;
      const at = performance.timeOrigin + performance.now();
      room.dc.send(JSON.stringify({ t: 'move', x: (i % 100) / 100, y: 0.5, at }));
      window.bare.send(JSON.stringify({ t: 'move', x: (i % 100) / 100, y: 0.5, at }));
      if (Date.now() < end) setTimeout(tick, gap); else resolve(i);
    };
    tick();
  }), [MOVE_SECONDS, MOVE_GAP_MS]);
  await sleep(3000);
  const lat = await client.evaluate(() => window.moveLat);

  // Blackouts of the client's link on a clean line: time from the network's return to the call up.
  await stack.net.impairer.delay(0);
  await stack.net.impairer.loss(0);
  const recovery = [];
  for (const seconds of [15, 45]) {
    const pages = await openSession(later, stack);
    await startRooms(pages);
    await Promise.all([callUp(pages.client, 'client'), callUp(pages.tech, 'tech')]);
    await stack.net.impairer.block();
    await sleep(seconds * 1000);
    await stack.net.impairer.pass();
    const back = Date.now();
    await Promise.all([callUp(pages.client, 'client back'), callUp(pages.tech, 'tech back')]);
    recovery.push([seconds, Date.now() - back]);
  }

  const c = summary(connect);
  console.log(`calls over the test network (client's link: 150 ms each way, 2 % loss)`);
  console.log(`connect, ${c.n} sessions (ms):        p50 ${f(c.p50)}  max ${f(c.max)}`);
  for (const [name, values] of [['"ctl" (ordered, reliable)', lat.ctl], ['unordered, no retransmits', lat.bare]]) {
    const s = summary(values);
    console.log(`moves over ${name.padEnd(26)} received ${String(s.n).padStart(5)}/${sent}  p50 ${f(s.p50)}  p99 ${f(s.p99)}  max ${f(s.max)} ms`);
  }
  for (const [seconds, ms] of recovery) console.log(`${seconds} s blackout, clean line: call up again ${ms} ms after the network returned`);
} finally {
  for (const fn of cleanups) await fn();
  await tearDownNet(stack);
}
