// How a room brings a dropped call back: the re-announcement that rebuilds both sides, restart
// requests, the watchdog's timing (with a stand-in clock and connection), and the start-up order that
// used to build a connection only to throw it away. Outages over a real network are in tests/net.
/* global events, eventsOf, makeRoom, micTrack, offerMade, room, sentSignals, settle -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, openTechPage } from '../harness/browser.mjs';
import { newSession } from '../harness/server.mjs';
import { localRoomPages } from './fixtures/local-room.mjs';
import { callUp, sessionStack, openClient, openTech, waitFor } from './fixtures/pages.mjs';

// The room's server calls are recorded instead of sent.
const LOCAL_BV = `
  window.apiCalls = [];
  window.BV = {
    base: location.origin, csrf: '',
    url: (p) => location.origin + '/' + String(p).replace(/^\\//, ''),
    api: async (path, data) => { window.apiCalls.push(JSON.parse(JSON.stringify(data))); return { ok: true }; },
  };
  window.log = [];
  window.room = (role) => {
    const r = new BVRoom({ sid: 's1', role });
    for (const ev of ['connected', 'rebuild', 'dc']) r.on(ev, (...a) => window.log.push([ev, ...a]));
    return r;
  };
  window.sentSignals = () => apiCalls.filter((c) => c.action === 'signal').flatMap((c) => c.signals);
  window.settle = () => new Promise((res) => setTimeout(res, 120));
  // until the room's connection has made its offer
  window.offerMade = async (r) => {
    while (!(r.pc.localDescription && !r.makingOffer)) await new Promise((res) => setTimeout(res, 20));
  };
`;

const stack = sessionStack();
const localPage = localRoomPages(LOCAL_BV).open;

test('re-announcement: the addressed instance rebuilds and acknowledges; a repeated plain hello only gets an ack', async (t) => {
  const page = await localPage(t);
  const got = await page.evaluate(async () => {
    const r = room('client');
    const out = {};
    const hello = (payload) => r.onSignal({ sender: 'tech', type: 'hello', payload });
    await hello({ pid: 'T1' });
    await hello({ pid: 'T1' });
    out.repeated = r.pcGen;
    await hello({ pid: 'T1', to: 'another-instance', g: 4 });
    out.forOther = r.pcGen;
    await hello({ pid: 'T1', to: r.pid, g: 7 });
    out.again = [r.pcGen, r.remotePid];
    await settle();
    out.acks = sentSignals().filter((s) => s.type === 'ack').map(({ payload: { seq, ...rest } }) => rest);
    out.pid = r.pid;
    return out;
  });
  assert.equal(got.repeated, 1, 'the paired instance\'s repeated hello builds nothing new');
  assert.equal(got.forOther, 1, 'a re-announcement for another instance is ignored');
  assert.deepEqual(got.again, [2, 'T1']);
  assert.deepEqual(got.acks, [{ pid: got.pid }, { pid: got.pid }, { pid: got.pid, re: 7 }]);
});

test('a signal delivered twice (a batch resent after a time-out) is handled once', async (t) => {
  const page = await localPage(t);
  const got = await page.evaluate(async () => {
    const r = room('client');
    const seen = [];
    r.on('ctl', (m) => seen.push(m.k));
    const ctl = (pid, k, seq) => r.onSignal({ sender: 'tech', type: 'ctl', payload: { pid, data: { t: 'click', k }, seq } });
    await ctl('T1', 'a', 1);
    await ctl('T1', 'b', 2);
    await ctl('T1', 'a', 1);
    await ctl('T1', 'b', 2);
    await ctl('T1', 'c', 3);
    await ctl('T2', 'd', 1);
    await ctl('T2', 'e', undefined);
    await ctl('T2', 'e', undefined);
    return seen;
  });
  assert.deepEqual(got, ['a', 'b', 'c', 'd', 'e', 'e'], 'numbered repeats dropped; other instances and unnumbered signals kept');
});

test('after re-announcing, the impolite side takes nothing of the peer\'s until the matching ack', async (t) => {
  const page = await localPage(t);
  const got = await page.evaluate(async () => {
    const r = room('tech');
    const out = {};
    await r.onSignal({ sender: 'client', type: 'hello', payload: { pid: 'C1' } });
    r._renew();
    out.renewed = [r.pcGen, r.awaitAck];
    const ice = (extra) => r.onSignal({ sender: 'client', type: 'ice', payload: { pid: 'C1', c: { candidate: 'candidate:1 1 udp 1 10.0.0.1 9 typ host', sdpMid: '0' }, ...extra } });
    await ice();
    await r.onSignal({ sender: 'client', type: 'desc', payload: { pid: 'C1', sdp: { type: 'answer', sdp: 'v=0' } } });
    out.whileWaiting = [r.pendingIce.length, r.pc.remoteDescription];
    await r.onSignal({ sender: 'client', type: 'ack', payload: { pid: 'C1', re: 1 } });
    await ice();
    out.wrongAck = [r.awaitAck, r.pendingIce.length];
    await r.onSignal({ sender: 'client', type: 'ack', payload: { pid: 'C1', re: 2 } });
    await ice();
    out.matchingAck = [r.awaitAck, r.pendingIce.length, r.pcGen];
    await settle();
    out.hellos = sentSignals().filter((s) => s.type === 'hello').map(({ payload: { seq, ...rest } }) => rest);
    out.pid = r.pid;
    return out;
  });
  assert.deepEqual(got.renewed, [2, 2]);
  assert.deepEqual(got.whileWaiting, [0, null], 'the peer\'s old candidate and answer are dropped');
  assert.deepEqual(got.wrongAck, [2, 0]);
  assert.deepEqual(got.matchingAck, [null, 1, 2]);
  assert.deepEqual(got.hellos, [{ pid: got.pid, to: 'C1', g: 2 }]);
});

test('restart requests: the impolite side restarts ICE, rebuilds after repeated ones, ignores strangers', async (t) => {
  const page = await localPage(t);
  const got = await page.evaluate(async () => {
    const r = room('tech');
    await r.onSignal({ sender: 'client', type: 'hello', payload: { pid: 'C1' } });
    // wait for the first negotiation's offer, then pretend it was answered
    await offerMade(r);
    const fake = { connectionState: 'disconnected', signalingState: 'stable', restarts: 0, restartIce() { this.restarts += 1; }, close() {} };
    r.pc = fake;
    const req = (payload) => r.onSignal({ sender: 'client', type: 'restart', payload: { pid: 'C1', to: r.pid, ...payload } });
    const out = {};
    await req({ n: 1 });
    await r.onSignal({ sender: 'client', type: 'restart', payload: { pid: 'C9', n: 1 } });
    await req({ n: 1, to: 'someone-else' });
    out.first = [fake.restarts, r.pcGen];
    fake.signalingState = 'have-local-offer';
    await req({ n: 2 });
    out.duringNegotiation = fake.restarts;
    fake.signalingState = 'stable';
    await req({ n: 3 });
    out.third = [fake.restarts, r.pcGen, r.pc !== fake, r.awaitAck];
    const polite = room('client');
    await polite.onSignal({ sender: 'tech', type: 'hello', payload: { pid: 'T1' } });
    const pfake = { connectionState: 'failed', signalingState: 'stable', restarts: 0, restartIce() { this.restarts += 1; }, close() {} };
    polite.pc = pfake;
    await polite.onSignal({ sender: 'tech', type: 'restart', payload: { pid: 'T1', n: 1 } });
    out.polite = pfake.restarts;
    return out;
  });
  assert.deepEqual(got.first, [1, 1], 'one restart, for the paired instance\'s request only');
  assert.equal(got.duringNegotiation, 1, 'no restart while a negotiation is under way');
  assert.deepEqual(got.third, [1, 2, true, 2], 'the third request rebuilds');
  assert.equal(got.polite, 0, 'the polite side never acts on a request');
});

test('watchdog: restart after 3 s down, rebuild 8 s after a restart that did not help, give up a stalled negotiation', async (t) => {
  const page = await localPage(t);
  const got = await page.evaluate(async () => {
    const realNow = Date.now;
    let now = realNow();
    Date.now = () => now;
    const step = (ms) => { now += ms; };
    try {
      const r = room('tech');
      await r.onSignal({ sender: 'client', type: 'hello', payload: { pid: 'C1' } });
      await offerMade(r);
      const fake = { connectionState: 'connected', signalingState: 'stable', restarts: 0, restartIce() { this.restarts += 1; }, close() {} };
      r.pc = fake;
      r.dc = { readyState: 'open' };
      const out = {};
      r._checkLink();
      fake.connectionState = 'disconnected';
      r._checkLink();
      step(2900); r._checkLink();
      out.at2900 = fake.restarts;
      step(200); r._checkLink();
      out.at3100 = fake.restarts;
      step(7000); r._checkLink();
      out.at10100 = [fake.restarts, r.pcGen];
      // The restart's negotiation takes 2 s; the rebuild waits 8 s from its end.
      fake.signalingState = 'have-local-offer'; r._checkLink();
      step(2000); fake.signalingState = 'stable'; r._checkLink();
      step(7900); r._checkLink();
      out.before = r.pcGen;
      step(200); r._checkLink();
      out.after = [r.pcGen, r.pc !== fake];

      // The new connection's offer is never answered: given up after 30 s.
      const gen = r.pcGen;
      await offerMade(r);
      r._checkLink();
      step(29000); r._checkLink();
      out.stallBefore = r.pcGen - gen;
      step(1500); r._checkLink();
      out.stallAfter = r.pcGen - gen;

      // The polite side asks instead, one request at a time, at most every 8 s.
      const p = room('client');
      await p.onSignal({ sender: 'tech', type: 'hello', payload: { pid: 'T1' } });
      const pf = { connectionState: 'connected', signalingState: 'stable', restartIce() { throw new Error('no'); }, close() {} };
      p.pc = pf;
      p.dc = { readyState: 'open' };
      p._checkLink();
      pf.connectionState = 'failed';
      p._checkLink();
      step(3100); p._checkLink(); p._checkLink();
      await settle();
      step(4000); p._checkLink();
      step(4100); p._checkLink();
      await settle();
      out.requests = sentSignals().filter((s) => s.type === 'restart' && s.payload.pid === p.pid)
        .map(({ payload: { seq, ...rest } }) => rest);
      out.tpid = 'T1';
      return out;
    } finally {
      Date.now = realNow;
    }
  });
  assert.equal(got.at2900, 0);
  assert.equal(got.at3100, 1);
  assert.deepEqual(got.at10100, [1, 1], 'no rebuild while the restart\'s negotiation may still be running');
  assert.equal(got.before, 1);
  assert.deepEqual(got.after, [2, true]);
  assert.equal(got.stallBefore, 0);
  assert.equal(got.stallAfter, 1);
  assert.deepEqual(got.requests, [{ pid: got.requests[0]?.pid, to: 'T1', n: 1 }, { pid: got.requests[0]?.pid, to: 'T1', n: 2 }]);
});

test('start-up: "ack" and "hello" in one poll answer build one connection, not two', async (t) => {
  const s = await newSession(stack.server);
  const c = await openClient(t, stack.browser, stack.web, stack.server, null, { openPage });
  const k = await openTech(t, stack.browser, stack.server, s.tech, { openTechPage });
  // The technician says hello first; the client's first poll brings it, so the client's "ack" and
  // its own "hello" travel in one batch and reach the technician in one poll answer.
  await k.page.evaluate(async (sid) => {
    makeRoom(sid, 'tech');
    await room.setTrack('audio', await micTrack());
    room.start();
  }, s.id);
  await waitFor(() => k.reqs.of('signal').some((r) => r.body.signals.some((x) => x.type === 'hello')), { what: 'the technician\'s hello' });
  await c.page.evaluate(async ([sid, auth]) => {
    AUTH = auth;
    makeRoom(sid, 'client');
    await room.setTrack('audio', await micTrack());
    room.start();
  }, [s.id, s.client.auth]);
  const batch = await waitFor(() => c.reqs.of('signal').find((r) => r.body.signals.some((x) => x.type === 'hello'))?.body.signals.map((x) => x.type),
    { what: 'the client\'s hello' });
  assert.deepEqual(batch.slice(0, 2), ['ack', 'hello'], 'the race is set up');
  for (const p of [c.page, k.page]) {
    await callUp(p, 'connected', 45000);
  }
  const tech = await k.page.evaluate(() => ({ gen: room.pcGen, rebuilds: eventsOf('rebuild').length, dc: eventsOf('dc').map((e) => e.args[0]) }));
  assert.deepEqual(tech, { gen: 1, rebuilds: 1, dc: [true] });
  assert.equal(await c.page.evaluate(() => room.pcGen), 1);
  assert.ok(await c.page.evaluate(() => events.length > 0));
});
