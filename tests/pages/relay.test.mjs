// Calls through a relay: Debian's coturn on loopback as the relay that the support server names, the
// real client page on the person's side and a technician room, with the relay forced or only offered,
// and with credentials the relay refuses.
/* global fetchLog, room -- the technician fixture's request log; the client page's and the technician fixture's room */

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer } from '../harness/server.mjs';
import { launchBrowser, serveStatic } from '../harness/browser.mjs';
import { startTurn, turnCredential } from '../harness/turn.mjs';
import { waitFor } from '../harness/wait.mjs';
import { callUp, clientRoutes, consoleDir, repoRoot } from './fixtures/pages.mjs';
import { AMBER, GREEN, liveSession, startTechRoom, waitInPage } from './fixtures/client.mjs';

const SECRET = 'relevo-de-prueba';

let browser;
let web;
let turn;
let server; // signs relay credentials with the relay's secret
let wrongServer; // signs them with another one
let shortServer; // signs them for 6 s only

before(async () => {
  browser = await launchBrowser();
  web = await serveStatic(clientRoutes());
  turn = await startTurn({ secret: SECRET });
  const opts = (secret, more = []) => ({
    // pagesDir: the technician's rtc.js from this checkout, whichever build the server comes from
    allowOrigin: web.origin, consoleDir, pagesDir: path.join(repoRoot, 'pages'), persist: true, iceServers: [],
    args: ['--turn-url', turn.url, '--turn-secret', secret, ...more],
  });
  server = await startServer(opts(SECRET));
  wrongServer = await startServer(opts(SECRET + '-otro'));
  shortServer = await startServer(opts(SECRET, ['--turn-ttl', '6']));
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await server?.cleanup();
  await wrongServer?.cleanup();
  await shortServer?.cleanup();
  await turn?.stop();
});

// Test only. The room hands the relay settings to the peer connection as they come and lets the
// platform choose the path; with both sides on one machine the direct path always wins, so the only
// way to send a call through the relay here is to allow relay candidates alone. Relay errors that the
// platform reports while gathering are kept in window.__iceErrors.
function forceRelay() {
  const Native = window.RTCPeerConnection;
  window.__iceErrors = [];
  window.RTCPeerConnection = class extends Native {
    constructor(config, ...rest) {
      super({ ...(config || {}), iceTransportPolicy: 'relay' }, ...rest);
      this.addEventListener('icecandidateerror', (e) => window.__iceErrors.push({ code: e.errorCode, url: e.url }));
    }
  };
}

// Rewrites the page's relay settings to a credential that expired an hour ago, signed with the right
// secret, so the expiry is the only thing wrong with it. Resolves the list of rewritten usernames.
async function expireRelay(page) {
  const rewritten = [];
  await page.route('**/api/ice.php*', async (route) => {
    const res = await route.fetch();
    const json = await res.json();
    for (const e of json.iceServers) {
      if (!e.username) continue;
      e.username = Math.floor(Date.now() / 1000 - 3600) + ':' + e.username.split(':')[1];
      e.credential = turnCredential(SECRET, e.username);
      rewritten.push(e.username);
    }
    await route.fulfill({ response: res, json });
  });
  return rewritten;
}

/**
 * A session with the real client page joined through its panel and a technician room started on it.
 * relay: force relay candidates in both pages; prepare(page): more set-up of each page before its
 * room starts.
 */
async function relaySession(t, srv, { relay = false, prepare } = {}) {
  const client = {};
  const s = await liveSession(t, { browser, web, server: srv }, {
    startTech: false,
    beforeLoad: async (page) => {
      if (relay) await page.addInitScript(forceRelay);
      if (prepare) client.prepared = await prepare(page);
    },
  });
  const techPrepared = prepare ? await prepare(s.k.page) : undefined;
  if (relay) await s.k.page.evaluate(forceRelay);
  // The person's status line, every text it showed from here on.
  await s.c.page.evaluate(() => {
    const el = document.getElementById('statusText');
    window.statusSeen = [el.textContent];
    new MutationObserver(() => window.statusSeen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await startTechRoom(s.k.page, s.id);
  return { ...s, prepared: [client.prepared, techPrepared] };
}

const up = (page, what) => callUp(page, what, 30000);

// The selected candidate pair of the room's connection, with both candidates.
function selectedPair(page) {
  return page.evaluate(async () => {
    const byId = new Map();
    (await room.pc.getStats()).forEach((s) => byId.set(s.id, s));
    const transport = [...byId.values()].find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const pair = transport && byId.get(transport.selectedCandidatePairId);
    if (!pair) return { none: true };
    const pick = (c) => c && { type: c.candidateType, address: c.address, url: c.url || null };
    return { local: pick(byId.get(pair.localCandidateId)), remote: pick(byId.get(pair.remoteCandidateId)) };
  });
}

function audioIn(page) {
  return page.evaluate(async () => {
    let got = null;
    (await room.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') got = { packets: s.packetsReceived, bytes: s.bytesReceived };
    });
    return got;
  });
}

function statusShown(page) {
  return page.evaluate(() => ({
    text: document.getElementById('statusText').textContent,
    dot: getComputedStyle(document.querySelector('#status .dot')).backgroundColor,
  }));
}

async function storedUsage(srv, id) {
  const [total, relay] = (await srv.dbRow(`SELECT usage_total, usage_relay FROM sessions WHERE id = ${Number(id)}`)).map(Number);
  return { total, relay };
}

// The technician room's final usage report, the end of the session, and what the server stored: the
// sum of the reports the page sent.
async function endAndReadUsage(s, srv) {
  const reported = await s.k.page.evaluate(async () => {
    await room.reportUsage(true);
    const sent = fetchLog.filter((e) => e.body && JSON.parse(e.body).action === 'usage' && e.status === 200).map((e) => JSON.parse(e.body));
    return { total: sent.reduce((n, b) => n + b.total, 0), relay: sent.reduce((n, b) => n + b.relay, 0) };
  });
  await s.tech.end(s.id);
  await waitInPage(s.c.page, () => !document.getElementById('panelEnded').hidden, undefined, { what: 'end panel' });
  const stored = await storedUsage(srv, s.id);
  assert.deepEqual(stored, reported, 'stored as reported');
  return stored;
}

// Both ways over the control channel: neither message may go through the server as a signal.
async function ctlBothWays(s) {
  await s.c.page.evaluate(() => {
    window.ctlSeen = [];
    room.on('ctl', (m) => window.ctlSeen.push(m));
  });
  await s.k.page.evaluate(() => room.ctl({ t: 'hi', name: 'Luis Soto' }));
  await s.c.page.evaluate(() => room.ctl({ t: 'rc-denied', why: 'por el canal' }));
  await waitInPage(s.c.page, () => window.ctlSeen.some((m) => m.t === 'hi' && m.name === 'Luis Soto'), undefined, { what: '"hi" at the client' });
  await waitInPage(s.k.page, () => window.events.some((e) => e.ev === 'ctl' && e.args[0].why === 'por el canal'),
    undefined, { what: 'the client\'s message at the technician' });
  const sentCtl = (reqs) => reqs.of('signal').flatMap((r) => r.body.signals).filter((x) => x.type === 'ctl').map((x) => x.payload.data);
  assert.deepEqual(sentCtl(s.k.reqs), [], 'the technician sent no control message as a signal');
  assert.ok(!sentCtl(s.c.reqs.rtc).some((m) => m.why === 'por el canal'), 'the client\'s message went over the channel');
}

const restartsAsked = (reqs) => reqs.of('signal').flatMap((r) => r.body.signals).filter((x) => x.type === 'restart').map((x) => x.payload.n);
const reannounced = (reqs) => reqs.of('signal').some((r) => r.body.signals.some((x) => x.type === 'hello' && x.payload.to));

test('relay forced in both rooms: the call, its channel and its voice go through the relay, and the usage says so', async (t) => {
  const s = await relaySession(t, server, { relay: true });
  await up(s.c.page, 'client connected through the relay');
  await up(s.k.page, 'technician connected through the relay');
  assert.equal(await s.c.page.evaluate(() => room.hasRelay), true);
  assert.deepEqual(await statusShown(s.c.page), { text: 'En llamada con Luis Soto', dot: GREEN });

  for (const page of [s.c.page, s.k.page]) {
    const pair = await selectedPair(page);
    assert.deepEqual([pair.local?.type, pair.remote?.type], ['relay', 'relay'], JSON.stringify(pair));
    assert.equal(pair.local.url, turn.url + '?transport=udp', 'the relay of the settings');
    assert.equal(pair.local.address, '127.0.0.1');
  }
  await ctlBothWays(s);

  // The technician's generated voice keeps arriving at the client.
  const first = await waitFor(async () => { const a = await audioIn(s.c.page); return a && a.packets > 0 && a; }, { what: 'audio at the client' });
  await waitFor(async () => { const a = await audioIn(s.c.page); return a.packets >= first.packets + 50 && a.bytes > first.bytes; },
    { what: 'audio packets still arriving', timeout: 10000 });

  const net = await waitInPage(s.k.page, () => window.events.find((e) => e.ev === 'net')?.args[0], undefined, { what: 'a statistics reading' });
  assert.equal(net.relay, true);

  const stored = await endAndReadUsage(s, server);
  t.diagnostic(`usage stored: total ${stored.total} B, relay ${stored.relay} B`);
  assert.ok(stored.relay > 0, JSON.stringify(stored));
  assert.equal(stored.relay, stored.total, 'every byte went through the relay: ' + JSON.stringify(stored));
});

test('relay offered but not forced: the call goes direct and the usage has no relay part', async (t) => {
  const s = await relaySession(t, server);
  await up(s.c.page, 'client connected');
  await up(s.k.page, 'technician connected');
  const offered = await s.c.page.evaluate(() => [room.hasRelay, room.iceServers.map((e) => e.urls)]);
  assert.deepEqual(offered, [true, [turn.url]]);
  for (const page of [s.c.page, s.k.page]) {
    const pair = await selectedPair(page);
    assert.ok(pair.local && pair.remote && pair.local.type !== 'relay' && pair.remote.type !== 'relay', JSON.stringify(pair));
  }
  await ctlBothWays(s);
  const net = await waitInPage(s.k.page, () => window.events.find((e) => e.ev === 'net')?.args[0], undefined, { what: 'a statistics reading' });
  assert.equal(net.relay, false);
  const stored = await endAndReadUsage(s, server);
  t.diagnostic(`usage stored: total ${stored.total} B, relay ${stored.relay} B`);
  assert.ok(stored.total > 0, JSON.stringify(stored));
  assert.equal(stored.relay, 0, JSON.stringify(stored));
});

// The cases run side by side: each waits most of its time for the rooms' recovery limits.
test('relay forced and refused: no call, the person sees it still connecting, the rooms keep trying at their pace', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'the server signs with another secret than the relay\'s', srv: () => wrongServer },
    { name: 'an expired credential', srv: () => server, prepare: expireRelay },
  ];
  await Promise.all(cases.map((c) => t.test(c.name, async (tt) => {
    const s = await relaySession(tt, c.srv(), { relay: true, prepare: c.prepare });
    for (const page of [s.c.page, s.k.page]) {
      const errors = await waitInPage(page, () => window.__iceErrors.length && window.__iceErrors, undefined, { what: 'the relay\'s refusal' });
      assert.deepEqual([...new Set(errors.map((e) => e.code + ' ' + e.url))], [`401 ${turn.url}?transport=udp`]);
    }
    if (c.prepare) for (const names of s.prepared) assert.ok(names.length >= 1 && names.every((n) => /^\d+:\d+$/.test(n)), 'rewritten: ' + names);

    // The connection never leaves the state "new" (no "failed" comes), so the rooms' own limits act:
    // the client asks for an ICE restart once its connection has been down for 8 s, and again every
    // 8 s; the technician restarts for each request and, at the third or by its own limit, gives the
    // connection up, builds a new one and re-announces itself; the client rebuilds on that.
    await waitFor(() => restartsAsked(s.c.reqs.rtc).length, { what: 'a restart request from the client', timeout: 20000 });
    await waitFor(() => reannounced(s.k.reqs), { what: 'the technician rebuilding and re-announcing', timeout: 40000 });
    const asked = restartsAsked(s.c.reqs.rtc);
    assert.deepEqual(asked, asked.map((_, i) => i + 1), 'the requests count up from 1');
    await waitInPage(s.c.page, () => room.pcGen >= 2, undefined, { what: 'the client rebuilding' });

    const tech = await s.k.page.evaluate(() => ({
      connected: window.events.filter((e) => e.ev === 'connected' && e.args[0] === true).length,
      states: window.events.filter((e) => e.ev === 'rtc').map((e) => e.args[0]),
      stopped: room.stopped,
    }));
    assert.deepEqual({ connected: tech.connected, up: tech.states.includes('connected'), stopped: tech.stopped },
      { connected: 0, up: false, stopped: false }, JSON.stringify(tech.states));
    const client = await s.c.page.evaluate(() => ({ connected: room.connected, stopped: room.stopped, failures: room.failures, seen: window.statusSeen }));
    assert.deepEqual([client.connected, client.stopped, client.failures], [false, false, 0]);
    assert.deepEqual(await statusShown(s.c.page), { text: 'Conectando la llamada con Luis Soto…', dot: AMBER });
    assert.ok(!client.seen.some((x) => x.startsWith('En llamada')), JSON.stringify(client.seen));
    // The room is not stuck: it goes on polling at the pace of a call that is down.
    const polls = s.c.reqs.rtc.of('poll').length;
    await waitFor(() => s.c.reqs.rtc.of('poll').length >= polls + 2, { what: 'more polls', timeout: 5000 });
  })));
});

test('credentials that expire during the call are read again in time: a new connection after the first ones expired still goes through the relay', async (t) => {
  const s = await relaySession(t, shortServer, { relay: true });
  await up(s.c.page, 'client connected through the relay');
  await up(s.k.page, 'technician connected through the relay');
  const relayUser = (page) => page.evaluate(() => ({
    settings: room.iceServers.find((e) => e.username).username,
    connection: room.pc.getConfiguration().iceServers.find((e) => e.username)?.username,
    gen: room.pcGen,
  }));
  const expiry = (name) => Number(name.split(':')[0]) * 1000;
  const first = await relayUser(s.k.page);
  // Wait until the first credentials have expired; by then both rooms hold new ones, and so do their
  // connections.
  await waitFor(() => Date.now() > expiry(first.settings) + 500, { what: 'the first credentials expiring', timeout: 15000 });
  for (const page of [s.c.page, s.k.page]) {
    const now = await relayUser(page);
    assert.ok(expiry(now.settings) > Date.now(), 'fresh credentials: ' + JSON.stringify(now));
    assert.equal(now.connection, now.settings, 'the connection has them too');
  }
  // The technician gives up the connection and builds a new one, which allocates on the relay anew.
  await s.k.page.evaluate(() => room._renew());
  await waitInPage(s.k.page, ([g]) => room.pcGen > g && room.connected && room.dc && room.dc.readyState === 'open', [first.gen],
    { what: 'the technician connected again on a new connection', timeout: 30000 });
  await up(s.c.page, 'client connected again');
  for (const page of [s.c.page, s.k.page]) {
    const pair = await selectedPair(page);
    assert.deepEqual([pair.local?.type, pair.remote?.type], ['relay', 'relay'], JSON.stringify(pair));
  }
  assert.deepEqual(await s.k.page.evaluate(() => window.__iceErrors), [], 'the relay refused nothing');
});
