// Fault injection: dropped requests get no answer at all (a browser's fetch rejects), "500"
// answers 500, "late" answers after the delay; rules by action or for every request, seeded
// shares, counts, and rules given on the command line.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, serveStatic } from '../harness/browser.mjs';
import { newSession, startServer } from '../harness/server.mjs';

let server;
let session;
before(async () => {
  server = await startServer({ faultSeed: 7 });
  session = await newSession(server);
});
after(async () => { await server?.stop(); });

const poll = () => session.client.rtc('poll', { after: 0, m_after: 0, f_after: 0, init: 0 });

describe('fault modes over HTTP', () => {
  it('drop: no answer at all, and the request has no effect', async () => {
    await server.setFaults([{ action: 'signal', mode: 'drop', share: 1, count: 1 }]);
    await assert.rejects(
      session.client.rtc('signal', { signals: [{ type: 'ctl', payload: { pid: 'p', data: { t: 'lost' } } }] }),
      (e) => e.network === true,
    );
    // The count is used up: the next one goes through.
    const ok = await session.client.rtc('signal', { signals: [{ type: 'ctl', payload: { pid: 'p', data: { t: 'kept' } } }] });
    assert.equal(ok.status, 200);
    const p = (await session.tech.rtc('poll', session.id, { after: 0 })).json;
    assert.deepEqual(p.signals.filter((s) => s.type === 'ctl').map((s) => s.payload.data.t), ['kept']);
  });

  it('500: answers 500 with a JSON error, for the named action only', async () => {
    await server.setFaults([{ action: 'poll', mode: '500', share: 1 }]);
    const r = await poll();
    assert.equal(r.status, 500);
    assert.equal(r.json.ok, false);
    assert.equal(r.json.error, 'Error interno del servidor.');
    const msg = await session.client.rtc('message', { body: 'sigue funcionando' });
    assert.equal(msg.status, 200);
    await server.setFaults([]);
    assert.equal((await poll()).status, 200);
  });

  it('late: the real answer comes after the delay', async () => {
    await server.setFaults([{ action: '*', mode: 'late', share: 1, delay_ms: 600, count: 1 }]);
    const t0 = performance.now();
    const r = await poll();
    const elapsed = performance.now() - t0;
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    assert.ok(elapsed >= 595, `answered after ${elapsed} ms`);
  });

  it('applies to ice and upload by those names, and never to the control endpoint', async () => {
    await server.setFaults([{ action: 'ice', mode: '500', share: 1 }, { action: 'upload', mode: '500', share: 1 }]);
    const ice = await server.api(`api/ice.php?id=${session.id}`, undefined, { auth: session.client.auth });
    assert.equal(ice.status, 500);
    const fd = new FormData();
    fd.append('id', String(session.id));
    fd.append('role', 'client');
    fd.append('kind', 'k');
    fd.append('file', new Blob(['x']), 'x.txt');
    const up = await fetch(new URL('api/upload.php', server.url + '/'), {
      method: 'POST', body: fd, headers: { 'X-Brivana': '1', 'X-Client-Auth': session.client.auth },
    });
    assert.equal(up.status, 500);
    await server.setFaults([{ action: '*', mode: 'drop', share: 1 }]);
    await assert.rejects(poll(), (e) => e.network === true);
    await server.setFaults([]); // would fail if the control request itself were dropped
    assert.equal((await poll()).status, 200);
  });

  it('refuses malformed rules', async () => {
    for (const rules of [[{ mode: 'explode' }], [{ mode: 'drop', share: 2 }], [{ mode: 'late', share: 1 }], 'x']) {
      await assert.rejects(server.setFaults(rules));
    }
  });
});

describe('rules from the command line', () => {
  it('draws a seeded share: the same seed gives the same sequence', async () => {
    const runs = [];
    for (let i = 0; i < 2; i++) {
      const s = await startServer({ faults: 'poll:500:0.5', faultSeed: 42, faultControl: false });
      try {
        const { client } = await newSession(s);
        const seq = [];
        for (let n = 0; n < 24; n++) seq.push((await client.rtc('poll', { after: 0 })).status);
        // Other actions are untouched.
        assert.equal((await client.rtc('message', { body: 'hola' })).status, 200);
        runs.push(seq);
      } finally {
        await s.stop();
      }
    }
    assert.deepEqual(runs[0], runs[1]);
    assert.ok(runs[0].includes(200) && runs[0].includes(500), runs[0].join(','));
  });

  it('refuses to start with malformed rules', async () => {
    await assert.rejects(startServer({ faults: 'poll:explode:1', faultControl: false }), /did not start/);
  });
});

describe('fault modes seen from Chromium', () => {
  let browser;
  let page;
  let statics;
  let s;
  before(async () => {
    statics = await serveStatic({ '/t.html': '<!doctype html><title>t</title>' });
    s = await startServer({ allowOrigin: statics.origin });
    browser = await launchBrowser();
    page = await openPage(browser, statics.url + 't.html');
  });
  after(async () => {
    await browser?.close();
    await statics?.stop();
    await s?.stop();
  });

  const pageFetch = () => page.evaluate(async (url) => {
    try {
      const r = await fetch(url, {
        method: 'POST', cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Brivana': '1' },
        body: JSON.stringify({ action: 'join', code: '000000000', name: 'x', platform: 'windows' }),
      });
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { rejected: e.name, message: e.message };
    }
  }, s.url + '/api/app.php');

  it('a dropped request makes fetch reject, not resolve with a broken answer', async () => {
    await s.setFaults([{ action: 'join', mode: 'drop', share: 1, count: 2 }]);
    for (let i = 0; i < 2; i++) {
      const r = await pageFetch();
      assert.equal(r.rejected, 'TypeError', JSON.stringify(r));
    }
    const r = await pageFetch();
    assert.equal(r.status, 404, JSON.stringify(r));
    assert.equal(JSON.parse(r.body).error, 'Código no válido o sesión no disponible.');
  });

  it('a 500 fault resolves with status 500 and a readable body', async () => {
    await s.setFaults([{ action: 'join', mode: '500', share: 1, count: 1 }]);
    const r = await pageFetch();
    assert.equal(r.status, 500);
    assert.equal(JSON.parse(r.body).ok, false);
  });
});
