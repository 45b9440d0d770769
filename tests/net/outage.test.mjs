// Calls through real outages: the client's link blacked out for 15 s and for 45 s, and the server
// answering nothing for 10 s. Both pages run in browsers in network namespaces of their own; the
// client's packets cross the impairer (see netns.mjs).
/* global eventsOf, room -- defined by the test page fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep } from '../harness/wait.mjs';
import { waitInPage } from '../pages/fixtures/pages.mjs';
import { unavailable } from './netns.mjs';
import { netStack, openSession, startRooms, callUp } from './fixture.mjs';

const skip = unavailable();
const stack = skip ? null : netStack();

// Both sides send a numbered control message every 250 ms while `during` runs; returns the numbers
// each side sent and got.
async function exchange(pages, during) {
  for (const [page, from] of [[pages.client, 'client'], [pages.tech, 'tech']]) {
    await page.evaluate((who) => {
      window.probeSent = [];
      let i = 0;
      window.probeTimer = setInterval(() => {
        i += 1;
        window.probeSent.push(i);
        room.ctl({ t: 'probe', from: who, i });
      }, 250);
    }, from);
  }
  await during();
  for (const page of [pages.client, pages.tech]) await page.evaluate(() => clearInterval(window.probeTimer));
  const sent = {
    client: await pages.client.evaluate(() => window.probeSent),
    tech: await pages.tech.evaluate(() => window.probeSent),
  };
  return sent;
}

// The numbers of the probes a page received from `from`, once all `want` have arrived (or at timeout).
async function probesAt(page, from, want, timeout = 30000) {
  try {
    await waitInPage(page, ([f, w]) => {
      const got = new Set(eventsOf('ctl').map((e) => e.args[0]).filter((m) => m.t === 'probe' && m.from === f).map((m) => m.i));
      return w.every((i) => got.has(i));
    }, [from, want], { what: `probes from ${from}`, timeout });
  } catch {
    // reported by the comparison below
  }
  return page.evaluate((f) => eventsOf('ctl').map((e) => e.args[0]).filter((m) => m.t === 'probe' && m.from === f).map((m) => m.i), from);
}

async function blackout(t, pages, seconds) {
  const net = stack.net;
  const sent = await exchange(pages, async () => {
    await net.impairer.block();
    await sleep(seconds * 1000);
    await net.impairer.pass();
  });
  const back = Date.now();
  // The client's page reaches the server again only once the browser's own connection attempts
  // get through. Those made while the link was dead wait in the system's SYN back-off (6 per server
  // in Chromium; after 45 s the next try can be up to about 30 s away), and new requests queue
  // behind them, so this wait belongs to the platform, not to the page. What the page owns is
  // what follows: the call must be up a few seconds after the server is reachable again.
  await waitInPage(pages.client, () => !room.failures, undefined, { what: 'the client reaching the server', timeout: 60000 });
  const reached = Date.now() - back;
  await Promise.all([callUp(pages.client, 'client back', 60000), callUp(pages.tech, 'tech back', 60000)]);
  const recovery = Date.now() - back;
  t.diagnostic(`${seconds} s blackout: server reached again after ${reached} ms, call up again ${recovery} ms after the network returned`);
  assert.ok(reached < 40000, `the client reached the server ${reached} ms after the network returned`);
  assert.ok(recovery - reached < 10000,
    `the call came back ${recovery - reached} ms after the client reached the server again (${recovery} ms after the network returned)`);

  const atTech = await probesAt(pages.tech, 'client', sent.client);
  const atClient = await probesAt(pages.client, 'tech', sent.tech);
  for (const [got, want, dir] of [[atTech, sent.client, 'client to tech'], [atClient, sent.tech, 'tech to client']]) {
    const missing = want.filter((i) => !got.includes(i));
    assert.deepEqual(missing, [], `${dir}: ${missing.length} of ${want.length} control messages lost`);
    assert.equal(got.length, new Set(got).size, `${dir}: no message delivered twice`);
  }
  // The call is usable again: a message over the channel arrives at once.
  await pages.tech.evaluate(() => room.ctl({ t: 'after', n: 1 }));
  await waitInPage(pages.client, () => eventsOf('ctl').some((e) => e.args[0].t === 'after'), undefined,
    { what: 'a message after the outage', timeout: 5000 });
  await pages.client.evaluate(() => { window.events.length = 0; });
  await pages.tech.evaluate(() => { window.events.length = 0; });
}

// The server stops answering (its process is stopped) for 10 s: both rooms report "offline" while it
// is silent and are back within a couple of seconds of its return; the call itself stays up.
async function serverSilent(t, pages) {
  for (const p of [pages.client, pages.tech]) await p.evaluate(() => { window.events.length = 0; });
  const pid = stack.server.proc.pid;
  const offline = () => Promise.all([pages.client, pages.tech].map((p) => p.evaluate(() => eventsOf('offline').map((e) => e.args[0]))));
  process.kill(pid, 'SIGSTOP');
  let during;
  try {
    await sleep(10000);
    // a loaded machine may run the pages' timers a little late
    await Promise.all([pages.client, pages.tech].map((p) => waitInPage(p, () => eventsOf('offline').length > 0, undefined,
      { what: '"offline"', timeout: 3000 }).catch(() => {})));
    during = await offline();
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  const back = Date.now();
  assert.deepEqual(during, [[true], [true]], '"offline" reported on both sides while the server was silent');
  await Promise.all([pages.client, pages.tech].map((p) => waitInPage(p, () => eventsOf('offline').some((e) => e.args[0] === false),
    undefined, { what: 'back online', timeout: 15000 })));
  const delay = Date.now() - back;
  t.diagnostic(`polling back ${delay} ms after the server answered again`);
  assert.ok(delay < 4000, `polls succeeded again ${delay} ms after the server returned`);
  for (const p of [pages.client, pages.tech]) {
    assert.deepEqual(await p.evaluate(() => eventsOf('connected').map((e) => e.args[0])), [], 'the call was not touched');
  }
  await pages.client.evaluate(() => { window.events.length = 0; });
  await pages.tech.evaluate(() => { window.events.length = 0; });
}

// Only the peer-to-peer path is cut (UDP dropped on the client's link) while the server stays
// reachable: control messages must keep flowing through the server while the call is down.
async function peerPathCut(t, pages) {
  const net = stack.net;
  const lateness = [];
  const sent = await exchange(pages, async () => {
    await net.impairer.blockUdp();
    // once both sides see the call down, a message must get across within a few seconds
    await Promise.all([pages.client, pages.tech].map((p) => waitInPage(p, () => !room.connected, undefined,
      { what: 'the call seen down', timeout: 30000 })));
    for (let i = 0; i < 3; i += 1) {
      const at = Date.now();
      await pages.tech.evaluate((n) => room.ctl({ t: 'during', n }), i);
      await waitInPage(pages.client, (n) => eventsOf('ctl').some((e) => e.args[0].t === 'during' && e.args[0].n === n), i,
        { what: 'a message while the call is down', timeout: 10000 });
      lateness.push(Date.now() - at);
      await sleep(2000);
    }
    await sleep(8000);
    await net.impairer.pass();
  });
  t.diagnostic(`messages while the peer path was cut arrived after ${lateness.join(', ')} ms`);
  const back = Date.now();
  await Promise.all([callUp(pages.client, 'client back', 60000), callUp(pages.tech, 'tech back', 60000)]);
  t.diagnostic(`peer path cut: call up again ${Date.now() - back} ms after UDP passed again`);
  const atTech = await probesAt(pages.tech, 'client', sent.client);
  const atClient = await probesAt(pages.client, 'tech', sent.tech);
  assert.deepEqual(sent.client.filter((i) => !atTech.includes(i)), [], 'client to tech: none lost');
  assert.deepEqual(sent.tech.filter((i) => !atClient.includes(i)), [], 'tech to client: none lost');
  await pages.client.evaluate(() => { window.events.length = 0; });
  await pages.tech.evaluate(() => { window.events.length = 0; });
}

test('calls come back by themselves after outages', { skip: skip ?? false, timeout: 600000 }, async (t) => {
  const pages = await openSession(t, stack);
  const t0 = Date.now();
  await startRooms(pages);
  await Promise.all([callUp(pages.client, 'client connected'), callUp(pages.tech, 'tech connected')]);
  t.diagnostic(`connected ${Date.now() - t0} ms after the rooms started`);

  await t.test('the server answers nothing for 10 s', async (st) => serverSilent(st, pages));
  await t.test('a 15 s blackout of the client\'s link', async (st) => blackout(st, pages, 15));
  await t.test('the peer-to-peer path cut for 20 s, the server still reachable', async (st) => peerPathCut(st, pages));
  await t.test('a 45 s blackout of the client\'s link', async (st) => blackout(st, pages, 45));
});
