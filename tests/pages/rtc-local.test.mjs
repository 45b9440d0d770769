// BVRoom's peer-connection pieces inside one page, without a server: signal handling rules, local
// tracks across rebuilds, buffered candidates, the control fallback, statistics and the usage report.
// The page's BV records the room's server calls instead of sending them.
/* global log, room, sentSignals -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { localRoomPages } from './fixtures/local-room.mjs';

const LOCAL_BV = `
  window.apiCalls = [];
  window.BV = {
    base: location.origin, csrf: 'csrf-1',
    url: (p) => window.bvBase + '/' + String(p).replace(/^\\//, ''),
    api: async (path, data) => { window.apiCalls.push({ path, data: JSON.parse(JSON.stringify(data)) }); return { ok: true }; },
  };
  window.bvBase = location.origin;
  window.log = [];
  window.room = (role) => {
    const r = new BVRoom({ sid: 's1', role });
    for (const ev of ['connected', 'rebuild', 'status', 'ctl', 'net', 'dc', 'track', 'rtc']) {
      r.on(ev, (...a) => window.log.push([ev, ...a.map((x) => (x instanceof MediaStreamTrack ? x.kind : x))]));
    }
    return r;
  };
  window.sentSignals = () => apiCalls.filter((c) => c.data.action === 'signal').flatMap((c) => c.data.signals);
`;

const local = localRoomPages(LOCAL_BV);
let page;

async function freshPage(t) {
  page = await local.open(t);
  return page;
}

test('signal handling: pairing by pid, ignored descriptions, control messages, the server\'s "ended"', async (t) => {
  await freshPage(t);
  const got = await page.evaluate(async () => {
    const r = room('client');
    const out = {};
    await r.onSignal({ sender: 'tech', type: 'desc', payload: { pid: 'T1', sdp: { type: 'offer', sdp: 'x' } } });
    await r.onSignal({ sender: 'tech', type: 'ice', payload: { pid: 'T1', c: { candidate: 'x' } } });
    out.beforeHello = [r.pc, r.pendingIce.length, r.pcGen];
    await r.onSignal({ sender: 'tech', type: 'hello', payload: { pid: 'T1' } });
    out.afterHello = [r.remotePid, r.pcGen, r.pc instanceof RTCPeerConnection];
    const pc1 = r.pc;
    await r.onSignal({ sender: 'tech', type: 'ack', payload: { pid: 'T1' } });
    out.sameAck = [r.pcGen, r.pc === pc1];
    await r.onSignal({ sender: 'tech', type: 'ice', payload: { pid: 'OTHER', c: { candidate: 'x' } } });
    await r.onSignal({ sender: 'tech', type: 'ice', payload: { pid: 'T1', to: 'someone-else', c: { candidate: 'x' } } });
    out.ignoredIce = r.pendingIce.length;
    await r.onSignal({ sender: 'tech', type: 'ack', payload: { pid: 'T2' } });
    out.newAck = [r.remotePid, r.pcGen, r.pc !== pc1, pc1.signalingState];
    await r.onSignal({ sender: 'tech', type: 'ctl', payload: { pid: 'anyone', data: { t: 'hi', name: 'Luis' } } });
    await r.onSignal({ sender: 'tech', type: 'ctl' });
    await r.onSignal({ sender: 'tech', type: 'mystery', payload: { pid: 'T2' } });
    await r.onSignal({ sender: 'system', type: 'hello', payload: { pid: 'S' } });
    out.systemHello = r.remotePid;
    await new Promise((res) => setTimeout(res, 100));
    out.acks = sentSignals().filter((s) => s.type === 'ack').map((s) => s.payload.pid === r.pid);
    await r.onSignal({ sender: 'system', type: 'ended', payload: {} });
    out.ended = [r.status, r.stopped, r.pc];
    await r.onSignal({ sender: 'tech', type: 'hello', payload: { pid: 'T3' } });
    out.helloAfterStop = [r.pc, r.remotePid];
    r.signal('ctl', { data: { t: 'late' } });
    out.outboxAfterStop = r.outbox.length;
    out.log = log.filter((e) => e[0] !== 'connected' && e[0] !== 'rtc' && e[0] !== 'dc');
    return out;
  });
  assert.deepEqual(got.beforeHello, [null, 0, 0], 'nothing before pairing');
  assert.deepEqual(got.afterHello, ['T1', 1, true]);
  assert.deepEqual(got.sameAck, [1, true], 'an ack from the paired instance changes nothing');
  assert.equal(got.ignoredIce, 0, 'candidates from another instance or for another instance are ignored');
  assert.deepEqual(got.newAck, ['T2', 2, true, 'closed']);
  assert.equal(got.systemHello, 'T2', 'system signals other than "ended" are ignored');
  assert.deepEqual(got.acks, [true], 'one ack, for the hello');
  assert.deepEqual(got.ended, ['ended', true, null]);
  assert.deepEqual(got.helloAfterStop, [null, 'T2'], 'a stopped room builds no connection');
  assert.equal(got.outboxAfterStop, 0);
  assert.deepEqual(got.log, [
    ['rebuild'], ['rebuild'], ['ctl', { t: 'hi', name: 'Luis' }], ['ctl', {}], ['status', 'ended', null, {}],
  ]);
});

test('local tracks: recorded before a connection, live ones added at rebuild, replaced without a new sender', async (t) => {
  await freshPage(t);
  const got = await page.evaluate(async () => {
    const r = room('client');
    const cv = document.createElement('canvas');
    const video = cv.captureStream(5).getVideoTracks()[0];
    const ac = new AudioContext();
    const audio = ac.createMediaStreamDestination().stream.getAudioTracks()[0];
    await r.setTrack('video', video);
    await r.setTrack('audio', audio);
    const out = { recorded: [r.tracks.video === video, r.tracks.audio === audio, r.pc] };
    audio.stop();
    r.rebuild();
    out.senders = Object.keys(r.senders).sort();
    out.pcSenders = r.pc.getSenders().map((s) => s.track && s.track.kind);
    const sender = r.senders.video;
    const next = cv.captureStream(5).getVideoTracks()[0];
    await r.setTrack('video', next);
    await r.setTrack('video', null);
    out.afterNull = [r.senders.video === sender, sender.track, r.tracks.video];
    await r.setTrack('video', next);
    out.reused = [r.senders.video === sender, sender.track === next, r.pc.getSenders().length];
    const live = ac.createMediaStreamDestination().stream.getAudioTracks()[0];
    await r.setTrack('audio', live);
    out.newAudio = [!!r.senders.audio, r.pc.getSenders().length];

    // A rebuild while connected reports the loss first, and stops the statistics.
    r.setConnected(true);
    out.timerWhileConnected = r.statsTimer !== undefined;
    log.length = 0;
    r.rebuild();
    out.rebuildLog = log.map((e) => e.join(':'));
    out.timerAfter = r.statsTimer;
    out.sendersAfter = Object.keys(r.senders).sort();
    return out;
  });
  assert.deepEqual(got.recorded, [true, true, null]);
  assert.deepEqual(got.senders, ['video'], 'an ended track is not added');
  assert.deepEqual(got.pcSenders, ['video']);
  assert.deepEqual(got.afterNull, [true, null, null]);
  assert.deepEqual(got.reused, [true, true, 1]);
  assert.deepEqual(got.newAudio, [true, 2]);
  assert.equal(got.timerWhileConnected, true);
  assert.deepEqual(got.rebuildLog, ['connected:false', 'rebuild']);
  assert.equal(got.timerAfter, undefined);
  assert.deepEqual(got.sendersAfter, ['audio', 'video']);
});

test('candidates before the first description are buffered and added in arrival order after it', async (t) => {
  await freshPage(t);
  const got = await page.evaluate(async () => {
    const r = room('client');
    await r.onSignal({ sender: 'tech', type: 'hello', payload: { pid: 'T1' } });
    // The other side: a plain connection with a channel, whose offer and candidates we hand over.
    const other = new RTCPeerConnection();
    other.createDataChannel('ctl');
    const cands = [];
    const gathered = new Promise((res) => {
      other.onicecandidate = (e) => (e.candidate ? cands.push(e.candidate.toJSON()) : res());
    });
    await other.setLocalDescription();
    await gathered;
    const added = [];
    const add = r.pc.addIceCandidate.bind(r.pc);
    r.pc.addIceCandidate = (c) => { added.push(c.candidate); return add(c); };
    for (const c of cands) await r.onSignal({ sender: 'tech', type: 'ice', payload: { pid: 'T1', c } });
    const buffered = r.pendingIce.length;
    await r.onSignal({ sender: 'tech', type: 'desc', payload: { pid: 'T1', to: r.pid, sdp: other.localDescription.toJSON() } });
    await new Promise((res) => setTimeout(res, 100));
    const answer = sentSignals().find((s) => s.type === 'desc');
    return {
      n: cands.length, buffered, left: r.pendingIce.length,
      inOrder: JSON.stringify(added) === JSON.stringify(cands.map((c) => c.candidate)),
      state: r.pc.signalingState,
      answer: answer && [answer.payload.sdp.type, answer.payload.to, answer.payload.pid === r.pid],
    };
  });
  assert.ok(got.n >= 1, 'the other side gathered candidates');
  assert.equal(got.buffered, got.n);
  assert.equal(got.left, 0);
  assert.equal(got.inOrder, true);
  assert.equal(got.state, 'stable');
  assert.deepEqual(got.answer, ['answer', 'T1', true]);
});

test('ctl: an open channel carries everything while connected; otherwise messages fall back to signals', async (t) => {
  await freshPage(t);
  const got = await page.evaluate(async () => {
    const r = room('tech');
    const sent = [];
    r.connected = true;
    r.dc = { readyState: 'open', send: (x) => sent.push(JSON.parse(x)) };
    for (let i = 0; i < 4; i += 1) r.ctl({ t: 'move', x: i }, { lossy: true });
    r.dc = { readyState: 'open', send: () => { throw new Error('cerrado'); } };
    r.ctl({ t: 'rc-request' });
    r.dc = { readyState: 'closing', send: (x) => sent.push(JSON.parse(x)) };
    r.ctl({ t: 'move', x: 10 }, { lossy: true });
    r.ctl({ t: 'move', x: 11 }, { lossy: true });
    r.ctl({ t: 'stroke', id: 'a' });
    // A channel that still reads "open" while the connection is down is not trusted.
    r.dc = { readyState: 'open', send: (x) => sent.push(JSON.parse(x)) };
    r.connected = false;
    r.ctl({ t: 'key', k: 'Enter' });
    await new Promise((res) => setTimeout(res, 260));
    r.ctl({ t: 'move', x: 12 }, { lossy: true });
    await new Promise((res) => setTimeout(res, 150));
    return { channel: sent, signals: sentSignals().map((s) => s.payload.data) };
  });
  assert.deepEqual(got.channel, [0, 1, 2, 3].map((x) => ({ t: 'move', x })));
  assert.deepEqual(got.signals, [{ t: 'rc-request' }, { t: 'move', x: 10 }, { t: 'stroke', id: 'a' },
    { t: 'key', k: 'Enter' }, { t: 'move', x: 12 }]);
});

test('statistics: selected pair, generation key, relay share, nothing without a pair', async (t) => {
  await freshPage(t);
  const got = await page.evaluate(async () => {
    const r = room('tech');
    let report = new Map();
    r.pc = { getStats: async () => report, close() {} };
    const pair = (id, sent, recv, extra = {}) => ({ id, type: 'candidate-pair', bytesSent: sent, bytesReceived: recv,
      localCandidateId: 'L', remoteCandidateId: 'R', ...extra });
    const cand = (id, type, kind) => ({ id, type, candidateType: kind });
    const steps = [];
    const step = async (entries, gen) => {
      if (gen !== undefined) r.pcGen = gen;
      report = new Map(entries.map((e) => [e.id, e]));
      log.length = 0;
      await r.stats();
      steps.push({ total: r.usage.total, relay: r.usage.relay, net: log.filter((e) => e[0] === 'net').map((e) => e[1]) });
    };
    const relayEnds = [cand('L', 'local-candidate', 'host'), cand('R', 'remote-candidate', 'relay')];
    const hostEnds = [cand('L', 'local-candidate', 'host'), cand('R', 'remote-candidate', 'srflx')];
    // No selected and no nominated succeeded pair.
    await step([pair('P1', 10, 10, { nominated: false, state: 'succeeded' }), ...hostEnds]);
    // Selected through the transport, relayed on the remote end.
    await step([{ id: 'T', type: 'transport', selectedCandidatePairId: 'P1' },
      pair('P1', 600, 400, { currentRoundTripTime: 0.0123 }), ...relayEnds]);
    await step([{ id: 'T', type: 'transport', selectedCandidatePairId: 'P1' },
      pair('P1', 900, 600, { currentRoundTripTime: 0.0126 }), ...relayEnds]);
    // A rebuilt connection counts from its own start, never backwards.
    await step([{ id: 'T', type: 'transport', selectedCandidatePairId: 'P1' }, pair('P1', 100, 100), ...hostEnds], 2);
    // Without a transport: the last nominated, succeeded pair; counters that went down add nothing.
    await step([pair('P0', 5, 5, { nominated: true, state: 'failed' }),
      pair('P1', 50, 50, { nominated: true, state: 'succeeded', currentRoundTripTime: 0 }), ...hostEnds]);
    r.pc = { getStats: async () => { throw new Error('cerrada'); }, close() {} };
    await step([]);
    return steps;
  });
  assert.deepEqual(got, [
    { total: 0, relay: 0, net: [] },
    { total: 1000, relay: 1000, net: [{ rtt: 12, relay: true }] },
    { total: 1500, relay: 1500, net: [{ rtt: 13, relay: true }] },
    { total: 1700, relay: 1500, net: [{ rtt: null, relay: false }] },
    { total: 1700, relay: 1500, net: [{ rtt: null, relay: false }] },
    { total: 1700, relay: 1500, net: [] },
  ]);
});

test('usage report: technician only, nothing at zero, counts kept only when no answer came', async (t) => {
  const seen = [];
  const sink = http.createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '',
      'Access-Control-Allow-Methods': 'POST' };
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'POST') seen.push({ path: req.url, headers: req.headers, body: JSON.parse(body) });
      res.writeHead(req.method === 'OPTIONS' ? 204 : req.url.startsWith('/fail') ? 500 : 200,
        { ...cors, 'Content-Type': 'application/json' });
      res.end(req.method === 'OPTIONS' ? '' : '{"ok":true}');
    });
  });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => sink.close(r)));
  const dead = http.createServer();
  await new Promise((r) => dead.listen(0, '127.0.0.1', r));
  const deadOrigin = `http://127.0.0.1:${dead.address().port}`;
  await new Promise((r) => dead.close(r));
  const sinkOrigin = `http://127.0.0.1:${sink.address().port}`;

  await freshPage(t);
  const got = await page.evaluate(async ([deadAt, sinkAt]) => {
    const out = {};
    const client = room('client');
    client.usage = { total: 100, relay: 0 };
    window.bvBase = sinkAt;
    await client.reportUsage(true);
    out.client = client.usage;
    const tech = room('tech');
    await tech.reportUsage();
    window.bvBase = deadAt;
    tech.usage = { total: 300, relay: 100 };
    await tech.reportUsage();
    out.kept = { ...tech.usage };
    window.bvBase = sinkAt;
    await tech.reportUsage();
    out.after = { ...tech.usage };
    tech.usage = { total: 7, relay: 0 };
    window.bvBase = sinkAt + '/fail';
    await tech.reportUsage();
    out.afterError = { ...tech.usage };
    return out;
  }, [deadOrigin, sinkOrigin]);
  assert.deepEqual(got.client, { total: 100, relay: 0 }, 'the client counts but never reports');
  assert.deepEqual(got.kept, { total: 300, relay: 100 }, 'no answer: the counts stay for the next report');
  assert.deepEqual(got.after, { total: 0, relay: 0 });
  assert.deepEqual(got.afterError, { total: 0, relay: 0 }, 'an error answer still counts as delivered');
  assert.equal(seen.length, 2, 'nothing sent by the client or with zero counts');
  assert.equal(seen[0].path, '/api/rtc.php');
  assert.deepEqual(seen[0].body, { action: 'usage', id: 's1', role: 'tech', total: 300, relay: 100 });
  assert.equal(seen[0].headers['x-csrf'], 'csrf-1');
  assert.equal(seen[0].headers['x-brivana'], '1');
  assert.equal(seen[0].headers['content-type'], 'application/json');
  assert.equal(seen[1].path, '/fail/api/rtc.php');
  assert.equal(seen[1].body.total, 7);
});
