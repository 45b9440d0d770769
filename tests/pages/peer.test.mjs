// Two real rooms, a client page (cross-origin, top of app.js) and a technician page (served by the
// server), pairing and negotiating a peer connection through the reference server.
/* global apiLog, canvasTrack, descLog, events, eventsOf, fetchLog, logDescriptions, makeRoom, micTrack, room -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newSession } from '../harness/server.mjs';
import { sleep } from '../harness/wait.mjs';
import { openPage, openTechPage } from '../harness/browser.mjs';
import { sessionStack, openClient, openTech, waitInPage, waitFor } from './fixtures/pages.mjs';

const stack = sessionStack();


// Signals a page sent, flattened, in order.
const sentSignals = (reqs) => reqs.of('signal').flatMap((r) => r.body.signals);
const sentDescs = (reqs) => sentSignals(reqs).filter((x) => x.type === 'desc').map((x) => x.payload.sdp.type);
const sentCtl = (reqs) => sentSignals(reqs).filter((x) => x.type === 'ctl').map((x) => x.payload.data);

async function startClient(page, session, { audio = true } = {}) {
  await page.evaluate(async ([sid, auth, withAudio]) => {
    AUTH = auth;
    makeRoom(sid, 'client');
    if (withAudio) await room.setTrack('audio', await micTrack());
    room.start();
  }, [session.id, session.client.auth, audio]);
}

async function startTech(page, session) {
  await page.evaluate(async (sid) => {
    makeRoom(sid, 'tech');
    await room.setTrack('audio', await micTrack());
    room.start();
  }, session.id);
}

const bothUp = (page, what) => waitInPage(page,
  () => room.connected && room.dc && room.dc.readyState === 'open' && room.pc.signalingState === 'stable',
  undefined, { what, timeout: 45000 });

test('two rooms pair, connect and carry tracks and control messages', async (t) => {
  const s = await newSession(stack.server);
  const c = await openClient(t, stack.browser, stack.web, stack.server, null, { openPage });
  const k = await openTech(t, stack.browser, stack.server, s.tech, { openTechPage });

  await t.test('control messages travel as signals while the channel is closed; lossy ones at most every 250 ms', async () => {
    // The client's room has no channel before it is paired: everything goes through the server.
    await c.page.evaluate(async ([sid, auth]) => {
      AUTH = auth;
      makeRoom(sid, 'client');
      room.ctl({ t: 'screen', on: false });
      room.ctl({ t: 'move', x: 0.1, y: 0.1 }, { lossy: true });
      room.ctl({ t: 'move', x: 0.2, y: 0.2 }, { lossy: true });
      await new Promise((r) => setTimeout(r, 300));
      room.ctl({ t: 'move', x: 0.3, y: 0.3 }, { lossy: true });
      room.ctl({ t: 'device', d: 'desktop', app: true, control: true });
    }, [s.id, s.client.auth]);
    await k.page.evaluate((sid) => {
      makeRoom(sid, 'tech');
      room.ctl({ t: 'hi', name: 'Luis' });
    }, s.id);
    await waitFor(() => sentCtl(c.reqs).length === 4, { what: 'client ctl signals' });
    assert.deepEqual(sentCtl(c.reqs), [
      { t: 'screen', on: false }, { t: 'move', x: 0.1, y: 0.1 }, { t: 'move', x: 0.3, y: 0.3 },
      { t: 'device', d: 'desktop', app: true, control: true },
    ]);
    await waitFor(() => sentCtl(k.reqs).length === 1, { what: 'tech ctl signal' });

    await c.page.evaluate(async () => {
      await room.setTrack('audio', await micTrack());
      room.start();
    });
    await k.page.evaluate(async () => {
      await room.setTrack('audio', await micTrack());
      room.start();
    });
    const atTech = await waitInPage(k.page, () => eventsOf('ctl').length === 4 && eventsOf('ctl').map((e) => e.args[0]),
      undefined, { what: 'ctl at the technician' });
    assert.deepEqual(atTech.map((m) => m.t), ['screen', 'move', 'move', 'device']);
    const atClient = await waitInPage(c.page, () => eventsOf('ctl')[0]?.args[0], undefined, { what: 'ctl at the client' });
    assert.deepEqual(atClient, { t: 'hi', name: 'Luis' });
  });

  await t.test('they pair, negotiate and connect; the channel opens; the poll slows to 1500 ms', async () => {
    await bothUp(c.page, 'client connected');
    await bothUp(k.page, 'tech connected');
    const [cp, kp] = await Promise.all([c.page.evaluate(() => [room.pid, room.remotePid]), k.page.evaluate(() => [room.pid, room.remotePid])]);
    assert.equal(cp[1], kp[0]);
    assert.equal(kp[1], cp[0]);
    const dcs = await Promise.all([c.page, k.page].map((p) => p.evaluate(() => [room.dc.label, room.dc.ordered, eventsOf('dc').at(-1).args[0]])));
    for (const d of dcs) assert.deepEqual(d, ['ctl', true, true]);

    const n = await c.page.evaluate(() => apiLog.filter((e) => e.action === 'poll').length);
    const polls = await waitInPage(c.page, (k) => {
      const p = apiLog.filter((e) => e.action === 'poll').slice(k);
      return p.length >= 4 && p[3].end && p;
    }, n, { what: 'polls while connected', timeout: 20000 });
    for (let i = 2; i < 4; i += 1) {
      const gap = polls[i].start - polls[i - 1].end;
      assert.ok(gap >= 1490, `connected pace: ${gap} ms`);
    }
  });

  await t.test('the audio track arrives on both sides as a "track" event', async () => {
    for (const p of [c.page, k.page]) {
      const tracks = await waitInPage(p, () => eventsOf('track').length >= 1 && eventsOf('track').map((e) => e.args[0].track),
        undefined, { what: 'remote audio' });
      assert.deepEqual(tracks, ['audio']);
    }
  });

  await t.test('control messages use the open channel both ways, lossy ones unlimited', async () => {
    const cSig = sentCtl(c.reqs).length;
    const kSig = sentCtl(k.reqs).length;
    await k.page.evaluate(() => {
      room.ctl({ t: 'rc-request' });
      for (let i = 0; i < 5; i += 1) room.ctl({ t: 'move', x: i / 10, y: 0.5 }, { lossy: true });
    });
    await c.page.evaluate(() => room.ctl({ t: 'rc-granted' }));
    const atClient = await waitInPage(c.page, () => eventsOf('ctl').length >= 7 && eventsOf('ctl').slice(1).map((e) => e.args[0]),
      undefined, { what: 'channel messages at the client' });
    assert.deepEqual(atClient, [{ t: 'rc-request' }, ...[0, 1, 2, 3, 4].map((i) => ({ t: 'move', x: i / 10, y: 0.5 }))]);
    const atTech = await waitInPage(k.page, () => eventsOf('ctl').length >= 5 && eventsOf('ctl')[4].args[0],
      undefined, { what: 'channel message at the tech' });
    assert.deepEqual(atTech, { t: 'rc-granted' });
    await sleep(300);
    assert.equal(sentCtl(c.reqs).length, cSig, 'no ctl signal from the client');
    assert.equal(sentCtl(k.reqs).length, kSig, 'no ctl signal from the technician');

    // A message on the channel that is not JSON is dropped without a trace.
    const before = await c.page.evaluate(() => eventsOf('ctl').length);
    await k.page.evaluate(() => { room.dc.send('no es json'); room.ctl({ t: 'hi', name: 'otra vez' }); });
    const last = await waitInPage(c.page, (b) => eventsOf('ctl').length > b && eventsOf('ctl').slice(b).map((e) => e.args[0]),
      before, { what: 'message after junk' });
    assert.deepEqual(last, [{ t: 'hi', name: 'otra vez' }]);
  });

  await t.test('a first video track negotiates; replacing it does not', async () => {
    const offersBefore = sentDescs(c.reqs).filter((x) => x === 'offer').length;
    await c.page.evaluate(() => room.setTrack('video', canvasTrack('#136')));
    const kinds = await waitInPage(k.page, () => eventsOf('track').length >= 2 && eventsOf('track').map((e) => e.args[0].track),
      undefined, { what: 'remote video' });
    assert.deepEqual(kinds, ['audio', 'video']);
    await waitFor(() => sentDescs(c.reqs).filter((x) => x === 'offer').length === offersBefore + 1, { what: 'an offer for video' });
    await bothUp(c.page, 'stable again');
    await bothUp(k.page, 'stable again');
    await sleep(1000);

    const descs = [sentDescs(c.reqs).length, sentDescs(k.reqs).length];
    const got = await c.page.evaluate(async () => {
      const sender = room.senders.video;
      const next = canvasTrack('#631');
      await room.setTrack('video', next);
      const replaced = room.senders.video === sender && sender.track === next;
      await room.setTrack('video', null);
      const emptied = room.senders.video === sender && sender.track === null;
      const third = canvasTrack('#363');
      await room.setTrack('video', third);
      return { replaced, emptied, reused: room.senders.video === sender && sender.track === third,
        senders: room.pc.getSenders().length };
    });
    assert.deepEqual(got, { replaced: true, emptied: true, reused: true, senders: 2 });
    await sleep(3500);
    assert.deepEqual([sentDescs(c.reqs).length, sentDescs(k.reqs).length], descs, 'no new description either way');
    assert.equal(await k.page.evaluate(() => eventsOf('track').length), 2, 'no new remote track');
  });

  await t.test('statistics while connected; only the technician reports usage', async () => {
    for (const p of [c.page, k.page]) {
      const net = await waitInPage(p, () => eventsOf('net')[0]?.args[0], undefined, { what: 'net event', timeout: 15000 });
      assert.equal(net.relay, false);
      assert.ok(net.rtt === null || (Number.isInteger(net.rtt) && net.rtt >= 0), JSON.stringify(net));
      const u = await p.evaluate(() => ({ usage: room.usage, timer: room.statsTimer !== undefined, key: room.lastBytes.key, gen: room.pcGen }));
      assert.ok(u.usage.total > 0 && u.usage.relay === 0, JSON.stringify(u));
      assert.ok(u.timer);
      assert.ok(u.key.endsWith('|' + u.gen), 'the key carries the connection generation: ' + u.key);
    }
    await c.page.evaluate(() => room.reportUsage(true));
    await k.page.evaluate(() => room.reportUsage(true));
    const rep = await waitInPage(k.page, () => {
      const u = fetchLog.filter((e) => e.body && JSON.parse(e.body).action === 'usage');
      return u.length === 1 && u[0].status && u[0];
    }, undefined, { what: 'usage report' });
    assert.equal(rep.status, 200);
    assert.equal(rep.method, 'POST');
    assert.equal(rep.keepalive, true);
    assert.equal(rep.credentials, 'same-origin');
    assert.equal(rep.url, stack.server.url + '/api/rtc.php');
    assert.equal(rep.headers['X-CSRF'], s.tech.csrf);
    assert.equal(rep.headers['Content-Type'], 'application/json');
    const body = JSON.parse(rep.body);
    assert.equal(body.id, s.id);
    assert.equal(body.role, 'tech');
    assert.ok(body.total > 0 && body.relay === 0, rep.body);
    assert.equal(c.reqs.of('usage').length, 0, 'the client never reports');
    assert.deepEqual(await k.page.evaluate(() => room.usage), { total: 0, relay: 0 });
  });

  await t.test('a reload of either side makes the other rebuild, and both connect again', async () => {
    for (const side of ['client', 'tech']) {
      const [gone, other] = side === 'client' ? [c, k] : [k, c];
      const mark = await other.page.evaluate(() => events.length);
      const oldPid = await gone.page.evaluate(() => room.pid);
      await gone.page.reload();
      if (side === 'client') await startClient(gone.page, s);
      else await startTech(gone.page, s);
      const seq = await waitInPage(other.page, (m) => {
        const evs = events.slice(m).filter((e) => e.ev === 'connected' || e.ev === 'rebuild').map((e) => e.ev + (e.ev === 'connected' ? ':' + e.args[0] : ''));
        return evs.includes('connected:true') && evs;
      }, mark, { what: 'reconnect after ' + side + ' reload', timeout: 45000 });
      assert.deepEqual(seq.slice(0, 2), ['connected:false', 'rebuild'], 'a rebuild while connected first reports the loss');
      await bothUp(gone.page, side + ' up again');
      await bothUp(other.page, 'peer of ' + side + ' up again');
      const newPid = await gone.page.evaluate(() => room.pid);
      assert.notEqual(newPid, oldPid);
      assert.equal(await other.page.evaluate(() => room.remotePid), newPid);
      await other.page.evaluate(() => room.ctl({ t: 'ping-after-reload' }));
      await waitInPage(gone.page, () => eventsOf('ctl').some((e) => e.args[0].t === 'ping-after-reload'), undefined,
        { what: 'ctl over the new channel' });
    }
  });

  await t.test('crossed offers: the client answers the technician\'s offer, the technician ignores the client\'s', async () => {
    await Promise.all([c.page, k.page].map((p) => p.evaluate(() => logDescriptions())));
    const before = await Promise.all([c.page, k.page].map((p) => p.evaluate(() => eventsOf('track').length)));
    // Both sides add their first video track at the same moment, so both make an offer.
    await Promise.all([
      c.page.evaluate(() => room.setTrack('video', canvasTrack('#600'))),
      k.page.evaluate(() => room.setTrack('video', canvasTrack('#060'))),
    ]);
    for (const [p, n] of [[c.page, before[0]], [k.page, before[1]]]) {
      await waitInPage(p, (b) => eventsOf('track').slice(b).some((e) => e.args[0].track === 'video'), n,
        { what: 'video after crossed offers', timeout: 45000 });
    }
    await bothUp(c.page, 'client stable');
    await bothUp(k.page, 'tech stable');
    const clientLog = await c.page.evaluate(() => descLog);
    const techLog = await k.page.evaluate(() => descLog);
    const techIgnored = techLog.filter((d) => d.type === 'offer' && d.ignored);
    assert.equal(techIgnored.length, 1, JSON.stringify(techLog));
    assert.ok(techIgnored[0].makingOffer || techIgnored[0].state === 'have-local-offer');
    const yielded = clientLog.find((d) => d.type === 'offer' && (d.makingOffer || d.state === 'have-local-offer'));
    assert.ok(yielded, JSON.stringify(clientLog));
    assert.equal(yielded.ignored, false);
    assert.equal(yielded.after, 'stable', 'the client answered the technician\'s offer');
  });
});
