// What hostile participants and slow clients try: deeply nested bodies, slow connections,
// parallel password guesses, forged forwarding headers, racing state changes, filling the
// disk, and reading the database file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { joinClient, newSession, startServer } from '../harness/server.mjs';

// One request from a chosen loopback address (net's localAddress), with any headers.
function requestFrom(server, from, p, body, headers = {}) {
  const payload = body === undefined ? null : (typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request(new URL(p, server.url + '/'), {
      method: payload === null ? 'GET' : 'POST',
      localAddress: from,
      agent: false,
      headers: {
        'X-Brivana': '1',
        ...(payload === null ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) }),
        ...headers,
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.setTimeout(30000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (payload !== null) req.write(payload);
    req.end();
  });
}

// A body whose "payload" nests `depth` arrays, built as text (JSON.stringify would recurse).
const deepSignal = (id, role, depth) => `{"action":"signal","id":${id},"role":"${role}","signals":[{"type":"x","payload":{"p":`
  + '['.repeat(depth) + ']'.repeat(depth) + '}}]}';

describe('nested and oversized bodies', () => {
  let server;
  before(async () => { server = await startServer({ args: ['--join-limit-addr', '1000'] }); });
  after(async () => { await server?.stop(); });

  it('refuses a participant\'s deeply nested signal with 400 and keeps serving', async () => {
    const { client, tech, id } = await newSession(server);
    const r = await server.api('api/rtc.php', deepSignal(client.id, 'client', 100000),
      { auth: client.auth, headers: { 'Content-Type': 'application/json' } });
    assert.equal(r.status, 400);
    assert.equal(r.json.ok, false);
    // Nesting the pages really use still passes; the server is alive and the session works.
    const ok = await client.rtc('signal', { signals: [{ type: 'ctl', payload: { pid: 'c', data: { t: 'pointer', p: [[0.1, 0.2]] } } }] });
    assert.equal(ok.status, 200);
    assert.equal((await tech.rtc('poll', id, { after: 0 })).json.signals.length, 1);
    // Without credentials, or on another endpoint, the same shape is refused the same way.
    const anon = await server.api('api/app.php', deepSignal(1, 'client', 100000), { headers: { 'Content-Type': 'application/json' } });
    assert.equal(anon.status, 400);
  });

  it('refuses a payload that would take over 64 KiB written out', async () => {
    const { client } = await newSession(server);
    // 60,000 small numbers: under the body limit, over the payload limit once written out.
    const s = await startServer({ args: ['--json-limit', String(400 * 1024)] });
    try {
      const c = (await newSession(s)).client;
      const big = await c.rtc('signal', { signals: [{ type: 'x', payload: { p: Array(60000).fill(1.5) } }] });
      assert.equal(big.status, 413);
      const fits = await c.rtc('signal', { signals: [{ type: 'x', payload: { p: Array(1000).fill(1.5) } }] });
      assert.equal(fits.status, 200);
    } finally {
      await s.stop();
    }
    assert.equal((await client.rtc('poll', { after: 0 })).status, 200);
  });
});

describe('slow clients', () => {
  it('answers a normal request while a hundred connections trickle in bytes, and cuts them at the deadline', async () => {
    const server = await startServer({ args: ['--request-timeout', '4'] });
    const sockets = [];
    try {
      const { client } = await newSession(server);
      const port = Number(new URL(server.url).port);
      let closedByServer = 0;
      // Ten addresses, ten connections each: each sends half a request line, then a byte now
      // and then, never finishing.
      for (let a = 0; a < 10; a++) {
        for (let i = 0; i < 10; i++) {
          const s = net.connect({ host: '127.0.0.1', port, localAddress: `127.0.3.${a + 1}` });
          s.on('error', () => {});
          s.on('close', () => { closedByServer += 1; });
          s.write('POST /api/rtc.php HTTP/1.1\r\nHost: x\r\nX-Brivana: 1\r\n');
          sockets.push(s);
        }
      }
      const trickle = setInterval(() => { for (const s of sockets) if (!s.destroyed) s.write('X'); }, 300);
      try {
        await new Promise((r) => setTimeout(r, 500));
        const answered = await client.rtc('poll', { after: 0 });
        assert.equal(answered.status, 200);
        // The deadline holds though every connection keeps sending.
        const until = Date.now() + 20000;
        while (closedByServer < sockets.length && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
        assert.equal(closedByServer, sockets.length);
      } finally {
        clearInterval(trickle);
      }
    } finally {
      for (const s of sockets) s.destroy();
      await server.stop();
    }
  });

  it('caps connections per address, never another address', async () => {
    const server = await startServer({ args: ['--max-conns-per-addr', '5'] });
    const sockets = [];
    try {
      const port = Number(new URL(server.url).port);
      const closed = [];
      for (let i = 0; i < 8; i++) {
        const s = net.connect({ host: '127.0.0.1', port, localAddress: '127.0.4.1' });
        s.on('error', () => {});
        const entry = { closed: false };
        s.on('close', () => { entry.closed = true; });
        closed.push(entry);
        sockets.push(s);
        await new Promise((r) => s.once('connect', r));
      }
      const until = Date.now() + 10000;
      while (closed.filter((e) => e.closed).length < 3 && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(closed.map((e) => e.closed), [false, false, false, false, false, true, true, true]);
      const other = await requestFrom(server, '127.0.4.2', 'api/app.php', { action: 'resume' });
      assert.equal(other.status, 401);
    } finally {
      for (const s of sockets) s.destroy();
      await server.stop();
    }
  });
});

describe('guessing limits', () => {
  it('counts parallel wrong sign-ins before checking them', async () => {
    const server = await startServer({ args: ['--login-limit-addr', '10', '--trusted-proxy', '127.0.0.2'] });
    try {
      const acct = await server.addTech();
      const tries = await Promise.all(Array.from({ length: 40 }, (_, i) => requestFrom(server, '127.0.0.1', 'api/tech.php',
        { action: 'login', user: acct.user, password: `mala-clave-${i}` })));
      const statuses = tries.map((r) => r.status);
      assert.equal(statuses.filter((s) => s === 401).length, 10, statuses.join(','));
      assert.equal(statuses.filter((s) => s === 429).length, 30);
      // The locked-out address stays locked, even with the right password; another client
      // (named by the trusted proxy) signs in.
      const right = { action: 'login', user: acct.user, password: acct.password };
      assert.equal((await requestFrom(server, '127.0.0.1', 'api/tech.php', right)).status, 429);
      const viaProxy = await requestFrom(server, '127.0.0.2', 'api/tech.php', right, { 'X-Forwarded-For': '198.51.100.20' });
      assert.equal(viaProxy.status, 200);
    } finally {
      await server.stop();
    }
  });

  it('takes the client address from X-Forwarded-For only when the trusted proxy sends it', async () => {
    const wrong = (from, xff) => requestFrom(server, from, 'api/app.php',
      { action: 'join', code: '000000001', name: 'Eva', platform: 'windows' }, xff ? { 'X-Forwarded-For': xff } : {});
    let server = await startServer({ args: ['--join-limit-addr', '2'] });
    try {
      // Without --trusted-proxy the header changes nothing: the socket's address is counted.
      assert.equal((await wrong('127.0.0.1', '198.51.100.1')).status, 404);
      assert.equal((await wrong('127.0.0.1', '198.51.100.2')).status, 404);
      assert.equal((await wrong('127.0.0.1', '198.51.100.3')).status, 429);
    } finally {
      await server.stop();
    }

    server = await startServer({ args: ['--join-limit-addr', '2', '--trusted-proxy', '127.0.0.2'] });
    try {
      const acct = await server.addTech();
      const tech = await server.techLogin(acct.user, acct.password);
      const { code } = await tech.createSession();
      const cases = [
        // [from, X-Forwarded-For, status]
        ['127.0.0.2', '198.51.100.7', 404],
        ['127.0.0.2', 'spoofed, 198.51.100.7', 404], // the proxy's own entry (the last) counts
        ['127.0.0.2', '198.51.100.7', 429],
        ['127.0.0.2', '2001:db8:1:2::5', 404],
        ['127.0.0.2', '2001:db8:1:2::6', 404], // the same /64
        ['127.0.0.2', '2001:db8:1:2:ffff::1', 429],
        ['127.0.0.2', '2001:db8:1:3::1', 404], // another /64
        ['127.0.0.3', '198.51.100.8', 404], // not the proxy: counted as 127.0.0.3
        ['127.0.0.3', '198.51.100.9', 404],
        ['127.0.0.3', '198.51.100.10', 429],
      ];
      for (const [from, xff, status] of cases) assert.equal((await wrong(from, xff)).status, status, `${from} ${xff}`);
      // The lock-outs above block nobody else: the right code joins from another client.
      const join = await requestFrom(server, '127.0.0.2', 'api/app.php', { action: 'join', code, name: 'Luz', platform: 'windows' },
        { 'X-Forwarded-For': '198.51.100.50' });
      assert.equal(join.status, 200);
    } finally {
      await server.stop();
    }
  });
});

describe('racing state changes', () => {
  it('take and cancel of one waiting session: exactly one wins, the other gets 409', async () => {
    const server = await startServer({ args: ['--join-limit-addr', '100000'] });
    try {
      const a = await server.addTech();
      const b = await server.addTech();
      const taker = await server.techLogin(a.user, a.password);
      const canceller = await server.techLogin(b.user, b.password);
      const outcomes = { take: 0, cancel: 0 };
      for (let i = 0; i < 40; i++) {
        const { id, code } = await canceller.createSession();
        await joinClient(server, code);
        const [take, cancel] = await Promise.all([
          taker.api('api/tech.php', { action: 'take', id }),
          canceller.api('api/tech.php', { action: 'cancel', id }),
        ]);
        assert.deepEqual([take.status, cancel.status].sort(), [200, 409], `round ${i}: take ${take.text} cancel ${cancel.text}`);
        const final = (await taker.queue()).sessions.find((s) => String(s.id) === String(id));
        if (take.status === 200) {
          outcomes.take += 1;
          assert.equal(final?.status, 'active');
        } else {
          outcomes.cancel += 1;
          assert.equal(final, undefined); // cancelled sessions leave the line
        }
      }
      assert.equal(outcomes.take + outcomes.cancel, 40);
    } finally {
      await server.stop();
    }
  });
});

describe('per-session quotas', () => {
  let server;
  before(async () => {
    server = await startServer({
      args: ['--quota-messages', '3', '--quota-signals', '5', '--quota-files', '1', '--quota-bytes', '3000'],
    });
  });
  after(async () => { await server?.stop(); });

  const upload = (who, id, data) => {
    const fd = new FormData();
    fd.append('id', String(id));
    fd.append('role', 'client');
    fd.append('kind', 'k');
    fd.append('file', new Blob([data]), 'f.txt');
    return fetch(new URL('api/upload.php', server.url + '/'), {
      method: 'POST', body: fd, headers: { 'X-Brivana': '1', 'X-Client-Auth': who.auth },
    }).then(async (r) => ({ status: r.status, json: await r.json() }));
  };

  it('refuses messages, signals and files over the session\'s count with 429', async () => {
    const { client, tech, id } = await newSession(server);
    for (let i = 0; i < 3; i++) assert.equal((await client.rtc('message', { body: `m${i}` })).status, 200);
    const m = await client.rtc('message', { body: 'uno más' });
    assert.equal(m.status, 429);
    assert.equal(m.json.error, 'Esta sesión ya no admite más mensajes.');

    const sig = (n) => Array.from({ length: n }, () => ({ type: 'ice', payload: { c: 1 } }));
    assert.equal((await client.rtc('signal', { signals: sig(4) })).status, 200);
    // A batch that would pass the count is refused whole.
    const over = await tech.rtc('signal', id, { signals: sig(2) });
    assert.equal(over.status, 429);
    assert.equal(over.json.error, 'Esta sesión ya no admite más señales.');
    assert.equal((await tech.rtc('signal', id, { signals: sig(1) })).status, 200);

    assert.equal((await upload(client, id, 'hola')).status, 200);
    const second = await upload(client, id, 'otra');
    assert.equal(second.status, 429);
    assert.equal(second.json.error, 'Esta sesión ya no admite más archivos.');
    // Polls go on, and show exactly what was kept.
    const p = (await client.rtc('poll', { after: 0, m_after: 0, f_after: 0 })).json;
    assert.equal(p.files.length, 1);
    assert.deepEqual(p.messages.filter((x) => !x.file_id).map((x) => x.body), ['m0', 'm1', 'm2']);
  });

  it('refuses what would pass the stored bytes with 413, per session', async () => {
    const a = await newSession(server);
    const b = await newSession(server);
    const r = await upload(a.client, a.id, 'x'.repeat(3001));
    assert.equal(r.status, 413);
    assert.equal(r.json.error, 'Esta sesión ya no admite más datos.');
    assert.equal((await upload(a.client, a.id, 'x'.repeat(2900))).status, 200);
    const msg = await a.client.rtc('message', { body: 'y'.repeat(200) });
    assert.equal(msg.status, 413);
    // Another session has its own quota.
    assert.equal((await b.client.rtc('message', { body: 'y'.repeat(200) })).status, 200);
  });
});

describe('the database file', () => {
  it('is readable by its owner only, also its journal files', async () => {
    const old = process.umask(0o022);
    const server = await startServer({ persist: true });
    try {
      const { client } = await newSession(server);
      await client.rtc('message', { body: 'hola' });
      for (const f of [server.dbPath, `${server.dbPath}-wal`, `${server.dbPath}-shm`]) {
        if (!fs.existsSync(f)) continue;
        assert.equal(fs.statSync(f).mode & 0o077, 0, `${f} mode ${(fs.statSync(f).mode & 0o777).toString(8)}`);
      }
    } finally {
      process.umask(old);
      await server.cleanup();
    }
  });
});
