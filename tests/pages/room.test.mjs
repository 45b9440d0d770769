// BVRoom against the reference server: the poll loop, failure counting, status events, cursors and
// the outgoing signal queue, with the server's fault injection where a failure is needed.
/* global apiLog, events, eventsOf, makeRoom, room -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newSession, joinClient } from '../harness/server.mjs';
import { sleep } from '../harness/wait.mjs';
import { openPage } from '../harness/browser.mjs';
import { sessionStack, openClient, waitInPage, waitFor } from './fixtures/pages.mjs';

const stack = sessionStack();


async function clientPage(t, session) {
  await stack.server.setFaults([]);
  return openClient(t, stack.browser, stack.web, stack.server, session.client, { openPage });
}

function startRoom(page, sid) {
  return page.evaluate((id) => {
    makeRoom(id, 'client');
    window.startDone = false;
    room.start().then(() => { window.startDone = true; }, (e) => { window.startError = String(e); });
  }, sid);
}

const signalsOf = (reqs) => reqs.of('signal').map((r) => r.body.signals);

test('first poll, hello after it, the loop and its pace, one status event per change', async (t) => {
  const s = await newSession(stack.server);
  const { page, reqs } = await clientPage(t, s);
  await startRoom(page, s.id);
  await waitFor(() => reqs.of('poll').filter((r) => r.status).length >= 4, { what: 'four answered polls' });

  const polls = reqs.of('poll');
  assert.deepEqual(polls[0].body, { action: 'poll', id: s.id, role: 'client', after: 0, m_after: 0, f_after: 0, init: 1 });
  for (const p of polls.slice(1)) assert.equal(p.body.init, 0);
  const times = await page.evaluate(() => apiLog.filter((e) => e.action === 'poll'));
  for (let i = 1; i < 4; i += 1) {
    const gap = times[i].start - times[i - 1].end;
    assert.ok(gap >= 690, `poll ${i} came ${gap} ms after the previous answer`);
  }

  const pid = await page.evaluate(() => room.pid);
  const first = reqs.of('signal')[0];
  assert.ok(first, 'a signal request');
  assert.deepEqual(first.body.signals, [{ type: 'hello', payload: { pid, seq: 1 } }]);
  assert.ok(first.at >= polls[0].doneAt, 'hello goes after the first poll was answered');
  assert.equal(signalsOf(reqs).flat().filter((x) => x.type === 'hello').length, 1, 'one hello per room');

  const statuses = await page.evaluate(() => eventsOf('status').map((e) => e.args.slice(0, 2)));
  assert.deepEqual(statuses, [['active', null]]);
  const seq = await page.evaluate(() => events.slice(0, 2).map((e) => e.ev));
  assert.deepEqual(seq, ['status', 'poll'], '"status" comes right before "poll"');
});

test('cursors: signals, messages and files advance them; cursor 0 or absent keeps the old one', async (t) => {
  const s = await newSession(stack.server);
  const { page, reqs } = await clientPage(t, s);

  // Rewrites chosen poll answers of the real server, to reach answers it would not give by itself.
  const tamper = [];
  const tampered = [];
  await page.route('**/api/rtc.php', async (route) => {
    const body = route.request().postDataJSON();
    if (body.action !== 'poll' || !tamper.length) return route.continue();
    const res = await route.fetch();
    const json = await res.json();
    tamper.shift()(json, body);
    tampered.push(body.after);
    return route.fulfill({ response: res, json });
  });

  await startRoom(page, s.id);
  await waitInPage(page, () => eventsOf('poll').length >= 1, undefined, { what: 'first poll' });

  // A control message from any instance id is delivered; descriptions from unpaired ids are ignored.
  await s.tech.rtc('signal', s.id, { signals: [
    { type: 'desc', payload: { pid: 'nadie', sdp: { type: 'offer', sdp: 'v=0' } } },
    { type: 'ctl', payload: { pid: 'nadie', data: { t: 'hi', name: 'Luis' } } },
    { type: 'ctl', payload: { pid: 'nadie' } },
  ] });
  await s.tech.rtc('message', s.id, { body: 'Hola, soy Luis' });
  const ctl = await waitInPage(page, () => eventsOf('ctl').length === 2 && eventsOf('ctl').map((e) => e.args[0]),
    undefined, { what: 'two ctl events' });
  assert.deepEqual(ctl, [{ t: 'hi', name: 'Luis' }, {}]);
  const msg = await waitInPage(page, () => eventsOf('message')[0]?.args[0], undefined, { what: 'a message' });
  assert.equal(msg.body, 'Hola, soy Luis');

  const cur = await page.evaluate(() => ({ after: room.after, mAfter: room.mAfter, pc: room.pc, remotePid: room.remotePid }));
  assert.ok(cur.after > 0);
  assert.equal(cur.mAfter, msg.id);
  assert.equal(cur.pc, null, 'an unpaired description builds nothing');
  assert.equal(cur.remotePid, null);

  const m = cur.mAfter;
  tamper.push((j) => {
    j.cursor = 0;
    j.messages = [5, 9, 7].map((d) => ({ id: m + d, sender: 'tech', author: 'Luis', body: 'n' + d, at: 1 }));
  });
  tamper.push((j) => { delete j.cursor; });
  await waitFor(() => tampered.length === 2, { what: 'two rewritten answers' });
  const pollsThen = reqs.of('poll').length;
  await waitFor(() => reqs.of('poll').length >= pollsThen + 2, { what: 'polls after the rewritten answers' });
  const polls = reqs.of('poll');
  const firstAfter = polls.findIndex((r) => r.body.m_after > m);
  assert.ok(firstAfter > 0);
  assert.equal(polls[firstAfter].body.m_after, m + 9, 'highest message id, not the last one');
  assert.ok(polls.length - firstAfter >= 3);
  for (const p of polls.slice(firstAfter)) assert.equal(p.body.after, cur.after, 'the cursor stays');
  const ids = await page.evaluate(() => eventsOf('message').slice(1).map((e) => e.args[0].id));
  assert.deepEqual(ids, [m + 5, m + 9, m + 7]);

  // A new signal advances the cursor; an uploaded file raises the file cursor.
  await s.tech.rtc('signal', s.id, { signals: [{ type: 'ctl', payload: { pid: 'x', data: { t: 'ping' } } }] });
  const form = new FormData();
  form.append('id', String(s.id));
  form.append('role', 'client');
  form.append('kind', 'captura');
  form.append('file', new Blob(['hola'], { type: 'text/plain' }), 'nota.txt');
  const up = await fetch(stack.server.url + '/api/upload.php', {
    method: 'POST', body: form, headers: { 'X-Brivana': '1', 'X-Client-Auth': s.client.auth },
  });
  assert.equal(up.status, 200, await up.clone().text());
  const file = await waitInPage(page, () => eventsOf('file')[0]?.args[0], undefined, { what: 'a file' });
  assert.equal(file.name, 'nota.txt');
  await waitInPage(page, () => eventsOf('ctl').length === 3, undefined, { what: 'third ctl' });
  const now = await page.evaluate(() => ({ after: room.after, fAfter: room.fAfter }));
  assert.ok(now.after > cur.after, 'a new signal advances the cursor');
  assert.equal(now.fAfter, file.id);
  const n = reqs.of('poll').length;
  await waitFor(() => reqs.of('poll').length > n, { what: 'next poll' });
  assert.equal(reqs.of('poll')[n].body.f_after, file.id);
  assert.equal(reqs.of('poll')[n].body.after, now.after);
});

test('poll failures: two are silent, the third is "offline", the next success is back online', async (t) => {
  const s = await newSession(stack.server);
  const { page, reqs } = await clientPage(t, s);
  await startRoom(page, s.id);
  await waitInPage(page, () => eventsOf('poll').length >= 2, undefined, { what: 'polls' });

  await stack.server.setFaults([{ action: 'poll', mode: 'drop', share: 1 }]);
  await waitInPage(page, () => room.failures >= 4, undefined, { what: 'four failed polls' });
  await stack.server.setFaults([]);
  await waitInPage(page, () => eventsOf('offline').length >= 2, undefined, { what: 'back online' });
  const off = await page.evaluate(() => eventsOf('offline').map((e) => [e.args[0], e.failures]));
  assert.deepEqual(off, [[true, 3], [false, 0]]);
  const failedPolls = reqs.of('poll').filter((r) => r.failed);
  assert.ok(failedPolls.length >= 4);
  assert.ok(reqs.of('poll').every((r) => r.failed || r.status === 200));

  // Two failures and then a success: nothing at all.
  await stack.server.setFaults([{ action: 'poll', mode: 'drop', share: 1, count: 2 }]);
  await waitInPage(page, () => room.failures === 2, undefined, { what: 'two failures' });
  await waitInPage(page, () => room.failures === 0, undefined, { what: 'a success' });
  const n = await page.evaluate(() => eventsOf('poll').length);
  await waitInPage(page, (k) => eventsOf('poll').length > k + 1, n, { what: 'more polls' });
  assert.equal(await page.evaluate(() => eventsOf('offline').length), 2);
});

test('401 or 403 on a poll: one "fatal", the room stops, no poll follows', async (t) => {
  const other = await newSession(stack.server);
  const cases = [
    { name: 'loop poll, another session', status: 403, spoil: (s) => `room.sid = ${JSON.stringify(other.id)}` },
    { name: 'loop poll, wrong token', status: 401, spoil: (s) => `AUTH = ${JSON.stringify(s.client.id + ':00ff')}` },
    { name: 'first poll, wrong token', status: 401, first: true, spoil: (s) => `AUTH = ${JSON.stringify(s.client.id + ':00ff')}` },
  ];
  for (const c of cases) {
    const s = await newSession(stack.server);
    const { page, reqs } = await clientPage(t, s);
    if (c.first) await page.evaluate(c.spoil(s));
    await startRoom(page, s.id);
    if (!c.first) {
      await waitInPage(page, () => eventsOf('poll').length >= 2, undefined, { what: 'polls' });
      await page.evaluate(c.spoil(s));
    }
    await waitInPage(page, () => eventsOf('fatal').length === 1, undefined, { what: 'fatal: ' + c.name });
    const pollsThen = reqs.of('poll').length;
    await sleep(2500);
    const got = await page.evaluate(() => ({
      fatal: eventsOf('fatal').map((e) => e.args[0]),
      offline: eventsOf('offline').length,
      stopped: room.stopped,
      startDone: window.startDone,
    }));
    assert.equal(got.fatal.length, 1, c.name);
    assert.ok(got.fatal[0].length > 0 && !/^undefined/.test(got.fatal[0]), c.name);
    assert.equal(got.offline, 0, c.name);
    assert.equal(got.stopped, true, c.name);
    assert.equal(got.startDone, true, 'start settles: ' + c.name);
    const polls = reqs.of('poll');
    assert.equal(polls.length, pollsThen, 'no poll after the refusal: ' + c.name);
    assert.equal(polls[polls.length - 1].status, c.status, c.name);
    if (c.first) assert.equal(reqs.of('signal').length, 0, 'no hello without a first poll');
  }
});

test('relay settings and a failing first poll: retried at the loop pace, hello after the first success', async (t) => {
  const s = await newSession(stack.server);
  const { page, reqs } = await clientPage(t, s);
  await stack.server.setFaults([
    { action: 'ice', mode: 'drop', share: 1, count: 1 },
    { action: 'poll', mode: 'drop', share: 1, count: 3 },
  ]);
  await startRoom(page, s.id);
  await waitInPage(page, () => window.startDone, undefined, { what: 'start done' });
  const got = await page.evaluate(() => ({
    ice: room.iceServers,
    relay: room.hasRelay,
    offline: eventsOf('offline').map((e) => [e.args[0], e.failures]),
  }));
  assert.deepEqual(got.ice, [{ urls: ['stun:stun.l.google.com:19302'] }]);
  assert.equal(got.relay, undefined);
  assert.deepEqual(got.offline, [[true, 3], [false, 0]]);
  const polls = reqs.of('poll');
  const ok = polls.findIndex((r) => r.status === 200);
  assert.ok(ok >= 3, 'three failed first polls');
  for (const p of polls.slice(0, ok + 1)) assert.equal(p.body.init, 1, 'the first poll keeps init 1 until it succeeds');
  const times = await page.evaluate(() => apiLog.filter((e) => e.action === 'poll'));
  assert.deepEqual(times.slice(0, ok + 1).map((e) => e.ok), [...Array(ok).fill(false), true]);
  for (let i = 1; i <= ok; i += 1) {
    const gap = times[i].start - times[i - 1].end;
    assert.ok(gap >= 690, `first poll retried ${gap} ms after the failure`);
  }
  await waitFor(() => reqs.of('signal').length >= 1, { what: 'hello' });
  assert.ok(reqs.indexOf(reqs.of('signal')[0]) > reqs.indexOf(polls[ok]));

  // Relay settings as the server gives them.
  const s2 = await newSession(stack.server);
  const p2 = await clientPage(t, s2);
  await startRoom(p2.page, s2.id);
  await waitInPage(p2.page, () => window.startDone, undefined, { what: 'start done' });
  assert.deepEqual(await p2.page.evaluate(() => [room.iceServers, room.hasRelay]), [[], false]);
});

test('outgoing signals: gathering, batches of 80 back to back, resend on no answer, drop on 500', async (t) => {
  const s = await newSession(stack.server);
  const { page, reqs } = await clientPage(t, s);
  await startRoom(page, s.id);
  await waitFor(() => reqs.of('signal').filter((r) => r.status === 200).length === 1, { what: 'hello sent' });
  const pid = await page.evaluate(() => room.pid);
  const sent = () => reqs.of('signal').slice(1);
  const ns = (r) => r.body.signals.map((x) => x.payload.data.n);

  // Three signals queued within 40 ms travel together.
  await page.evaluate(() => {
    room.signal('ctl', { data: { n: 1 } });
    setTimeout(() => room.signal('ctl', { data: { n: 2 } }), 10);
    setTimeout(() => room.signal('ctl', { data: { n: 3 } }), 20);
  });
  await waitFor(() => sent().length === 1 && sent()[0].status, { what: 'one request' });
  await sleep(200);
  assert.equal(sent().length, 1);
  assert.deepEqual(ns(sent()[0]), [1, 2, 3]);
  assert.deepEqual(sent()[0].body.signals[0], { type: 'ctl', payload: { pid, data: { n: 1 }, seq: 2 } });

  // 200 at once: 80, 80 and 40, each request after the previous answer, in order.
  await page.evaluate(() => { for (let i = 0; i < 200; i += 1) room.signal('ctl', { data: { n: 100 + i } }); });
  await waitFor(() => sent().length === 4 && sent()[3].status, { what: 'three more requests' });
  const big = sent().slice(1);
  assert.deepEqual(big.map((r) => r.body.signals.length), [80, 80, 40]);
  assert.deepEqual(big.flatMap(ns), Array.from({ length: 200 }, (_, i) => 100 + i));
  assert.ok(big.every((r) => r.status === 200));
  const sends = (await page.evaluate(() => apiLog.filter((e) => e.action === 'signal'))).slice(2, 5);
  assert.ok(sends[1].start >= sends[0].end && sends[2].start >= sends[1].end, 'one request in flight at a time');
  assert.ok(sends[2].start - sends[0].end < 1000, 'back to back, without gathering delays');

  // The technician receives them all, in the order sent.
  const got = await s.tech.rtc('poll', s.id, { after: 0, m_after: 0, f_after: 0, init: 1 });
  const fromClient = got.json.signals.filter((x) => x.type === 'ctl').map((x) => x.payload.data.n);
  assert.deepEqual(fromClient, [1, 2, 3, ...Array.from({ length: 200 }, (_, i) => 100 + i)]);

  // No answer: the batch goes again 1500 ms later, ahead of what was queued meanwhile.
  await stack.server.setFaults([{ action: 'signal', mode: 'drop', share: 1, count: 1 }]);
  await page.evaluate(() => {
    room.signal('ctl', { data: { n: 'A' } });
    room.flush(); // A is on its way now, B waits behind it
    room.signal('ctl', { data: { n: 'B' } });
  });
  await waitFor(() => sent().length >= 5 && sent()[4].failed, { what: 'a lost batch' });
  await waitFor(() => sent().length === 6 && sent()[5].status, { what: 'the resend' });
  const lost = sent()[4];
  const again = sent()[5];
  assert.deepEqual(ns(lost), ['A']);
  assert.deepEqual(ns(again), ['A', 'B']);
  assert.equal(again.status, 200);
  const [lostCall, againCall] = (await page.evaluate(() => apiLog.filter((e) => e.action === 'signal'))).slice(5, 7);
  assert.deepEqual([lostCall.ok, lostCall.network, againCall.ok], [false, true, true]);
  const wait = againCall.start - lostCall.end;
  assert.ok(wait >= 1490 && wait < 6000, `resent after ${wait} ms`);

  // Answered with an error: dropped, never sent again.
  await stack.server.setFaults([{ action: 'signal', mode: '500', share: 1, count: 1 }]);
  await page.evaluate(() => room.signal('ctl', { data: { n: 'C' } }));
  await waitFor(() => sent().length === 7 && sent()[6].status, { what: 'a refused batch' });
  assert.equal(sent()[6].status, 500);
  await page.evaluate(() => room.signal('ctl', { data: { n: 'D' } }));
  await waitFor(() => sent().length === 8 && sent()[7].status, { what: 'the next batch' });
  assert.deepEqual(ns(sent()[7]), ['D']);
  await sleep(1800);
  assert.equal(sent().length, 8, 'nothing more was sent');

  // After stop: what was queued still goes, nothing new is queued.
  await page.evaluate(() => {
    room.signal('ctl', { data: { n: 'E' } });
    room.stop();
    room.signal('ctl', { data: { n: 'F' } });
  });
  await waitFor(() => sent().length === 9 && sent()[8].status, { what: 'the last batch' });
  assert.deepEqual(ns(sent()[8]), ['E']);
  assert.equal(await page.evaluate(() => room.outbox.length), 0);
});

test('an "ended" or "cancelled" answer delivers its messages and signals, then stops the room', async (t) => {
  const cases = ['cancelled', 'ended'];
  for (const how of cases) {
    let s;
    if (how === 'cancelled') {
      const acct = await stack.server.addTech();
      const tech = await stack.server.techLogin(acct.user, acct.password);
      const { id, code } = await tech.createSession();
      const client = await joinClient(stack.server, code, 'Ana');
      s = { tech, id, code, client };
      const m = await client.rtc('message', { body: 'sigo esperando' });
      assert.equal(m.status, 200, m.text);
      await tech.cancel(id);
    } else {
      s = await newSession(stack.server);
      await s.tech.rtc('message', s.id, { body: 'listo' });
      await s.tech.rtc('signal', s.id, { signals: [{ type: 'ctl', payload: { pid: 'p1', data: { t: 'rc-release' } } }] });
      await s.tech.end(s.id);
    }
    const { page, reqs } = await clientPage(t, s);
    await startRoom(page, s.id);
    await waitInPage(page, () => window.startDone, undefined, { what: 'start done: ' + how });
    await sleep(1500);
    const got = await page.evaluate(() => ({
      seq: events.map((e) => e.ev + (e.ev === 'status' ? ':' + e.args[0] + ':' + e.args[1] : '')),
      stopped: room.stopped,
      status: room.status,
    }));
    const expect = how === 'cancelled'
      ? ['status:cancelled:null', 'poll', 'message', 'status:cancelled:null']
      : ['status:ended:null', 'poll', 'message', 'ctl', 'status:ended:null'];
    assert.deepEqual(got.seq, expect, how);
    assert.equal(got.stopped, true);
    assert.equal(got.status, how);
    assert.equal(reqs.of('poll').length, 1, 'no further poll: ' + how);
    assert.equal(reqs.of('signal').length, 0, 'no hello from an ended session: ' + how);
  }
});
