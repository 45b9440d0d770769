// Who may do what: the service header, client and technician credentials, roles, the
// anti-forgery header, brute-force limits, body limits and CORS.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { joinClient, newSession, request, startServer } from '../harness/server.mjs';

const APP_ORIGIN = 'brivana://app';
const TEST_ORIGIN = 'http://127.0.0.1:9';

let server;
before(async () => {
  server = await startServer({
    allowOrigin: [APP_ORIGIN, TEST_ORIGIN],
    args: ['--json-limit', '4096', '--join-limit-addr', '1000'],
  });
});
after(async () => { await server?.stop(); });

describe('credentials', () => {
  it('needs X-Brivana: 1 on every API request', async () => {
    const { client } = await newSession(server);
    for (const value of [null, '0', 'yes']) {
      const r = await server.api('api/rtc.php', { action: 'poll', id: client.id, role: 'client', after: 0 },
        { auth: client.auth, headers: { 'X-Brivana': value } });
      assert.equal(r.status, 400, String(value));
      assert.equal(r.json.ok, false);
    }
    const ice = await server.api(`api/ice.php?id=${client.id}`, undefined, { auth: client.auth, headers: { 'X-Brivana': null } });
    assert.equal(ice.status, 400);
  });

  it('answers 401 without a valid credential and 403 for another session or role', async () => {
    const a = await newSession(server);
    const b = await newSession(server);
    const body = (id, role = 'client') => ({ action: 'poll', id, role, after: 0, m_after: 0, f_after: 0, init: 0 });
    const [id, token] = a.client.auth.split(':');
    const flipped = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
    const cases = [
      ['no credential', body(a.id), {}, 401],
      ['wrong token', body(a.id), { auth: `${id}:${flipped}` }, 401],
      ['short token', body(a.id), { auth: `${id}:abc` }, 401],
      ['token of another session', body(a.id), { auth: `${b.id}:${token}` }, 401],
      ['garbage', body(a.id), { auth: 'garbage' }, 401],
      ['other session id', body(b.id), { auth: a.client.auth }, 403],
      ['client acting as tech', body(a.id, 'tech'), { auth: a.client.auth }, 403],
      ['tech acting as client', body(a.id, 'client'), { tech: a.tech }, 403],
      ['tech on a session it did not take', body(b.id, 'tech'), { tech: a.tech }, 403],
      ['tech without X-CSRF', body(a.id, 'tech'), { tech: a.tech, headers: { 'X-CSRF': null } }, 403],
      ['tech with a wrong X-CSRF', body(a.id, 'tech'), { tech: a.tech, headers: { 'X-CSRF': 'x'.repeat(64) } }, 403],
      ['own session', body(a.id), { auth: a.client.auth }, 200],
      ['own session as tech', body(a.id, 'tech'), { tech: a.tech }, 200],
    ];
    for (const [what, b2, o, status] of cases) {
      const r = await server.api('api/rtc.php', b2, o);
      assert.equal(r.status, status, what);
      assert.equal(r.json.ok, status === 200, what);
      if (status !== 200) assert.ok(r.json.error.length > 0, what);
    }
    const resume = await server.api('api/app.php', { action: 'resume' }, { auth: `${id}:${flipped}` });
    assert.equal(resume.status, 401);
    const ice = await server.api(`api/ice.php?id=${b.id}`, undefined, { auth: a.client.auth });
    assert.equal(ice.status, 403);
  });

  it('signs technicians in with a cookie and anti-forgery token, and out again', async () => {
    const acct = await server.addTech({ name: 'Sofía' });
    const bad = await server.api('api/tech.php', { action: 'login', user: acct.user, password: 'no-es-esta' });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.error, 'Usuario o contraseña incorrectos.');
    assert.equal(bad.headers['set-cookie'], undefined);

    const login = await server.api('api/tech.php', { action: 'login', user: acct.user, password: acct.password });
    const cookie = login.headers['set-cookie'][0];
    assert.match(cookie, /^bv_tech=[0-9a-f]{64};/);
    assert.match(cookie, /HttpOnly/);
    assert.match(cookie, /SameSite=Strict/);
    assert.match(cookie, /Path=\//);
    const tech = await server.techLogin(acct.user, acct.password);
    const me = await server.api('api/tech.php', { action: 'me' }, { tech, headers: { 'X-CSRF': null } });
    assert.equal(me.status, 200);
    assert.equal(me.json.tech.name, 'Sofía');
    assert.equal(me.json.csrf, tech.csrf);

    const noCsrf = await server.api('api/tech.php', { action: 'create' }, { tech, headers: { 'X-CSRF': null } });
    assert.equal(noCsrf.status, 403);
    const noCookie = await server.api('api/tech.php', { action: 'create' }, { headers: { 'X-CSRF': tech.csrf } });
    assert.equal(noCookie.status, 401);

    await tech.action('logout');
    const after = await server.api('api/tech.php', { action: 'create' }, { tech });
    assert.equal(after.status, 401);
  });
});

describe('limits', () => {
  it('stops guessing codes: per address, then per code, with 429', async () => {
    const s = await startServer({ args: ['--join-limit-addr', '3', '--join-limit-code', '2'] });
    try {
      const acct = await s.addTech();
      const tech = await s.techLogin(acct.user, acct.password);
      const { code } = await tech.createSession();
      const join = (c) => s.api('api/app.php', { action: 'join', code: c, name: 'Eva', platform: 'windows' });
      for (let i = 0; i < 3; i++) assert.equal((await join(String(100000000 + i))).status, 404);
      const blocked = await join(code);
      assert.equal(blocked.status, 429);
      assert.equal(blocked.json.error, 'Demasiados intentos. Espera unos minutos.');
    } finally {
      await s.stop();
    }
    // The same code tried from "many addresses" is cut off by the per-code limit. One address
    // here, so the address limit is set high.
    const s2 = await startServer({ args: ['--join-limit-addr', '100', '--join-limit-code', '2'] });
    try {
      const acct = await s2.addTech();
      const tech = await s2.techLogin(acct.user, acct.password);
      const { code } = await tech.createSession();
      const c = await joinClient(s2, code);
      const join = () => s2.api('api/app.php', { action: 'join', code, name: 'Intruso', platform: 'windows' });
      assert.equal((await join()).status, 404);
      assert.equal((await join()).status, 404);
      assert.equal((await join()).status, 429);
      assert.ok(c.token);
    } finally {
      await s2.stop();
    }
  });

  it('limits failed technician sign-ins per address', async () => {
    const s = await startServer({ args: ['--login-limit-addr', '2'] });
    try {
      const acct = await s.addTech();
      const login = (password) => s.api('api/tech.php', { action: 'login', user: acct.user, password });
      assert.equal((await login('mala-clave-1')).status, 401);
      assert.equal((await login('mala-clave-2')).status, 401);
      assert.equal((await login(acct.password)).status, 429);
    } finally {
      await s.stop();
    }
  });

  it('refuses bodies over the limit with 413 and bodies that are not JSON objects with 400', async () => {
    const { client } = await newSession(server);
    const big = await client.rtc('message', { body: 'x', pad: 'y'.repeat(5000) });
    assert.equal(big.status, 413);
    assert.equal(big.json.ok, false);
    for (const raw of ['not json', '[1,2]', '"text"', '']) {
      const r = await server.api('api/rtc.php', raw, { auth: client.auth, headers: { 'Content-Type': 'application/json' } });
      assert.equal(r.status, 400, JSON.stringify(raw));
    }
  });
});

describe('CORS', () => {
  it('answers the preflight for allowed origins only', async () => {
    const pre = (origin) => request(server.url, 'OPTIONS', 'api/rtc.php', undefined, {
      Origin: origin,
      'Access-Control-Request-Method': 'POST',
      'Access-Control-Request-Headers': 'content-type,x-brivana,x-client-auth',
    });
    for (const origin of [APP_ORIGIN, TEST_ORIGIN]) {
      const r = await pre(origin);
      assert.equal(r.status, 204);
      assert.equal(r.headers['access-control-allow-origin'], origin);
      assert.match(r.headers['access-control-allow-methods'], /POST/);
      const allowed = r.headers['access-control-allow-headers'].toLowerCase();
      for (const h of ['content-type', 'x-brivana', 'x-client-auth', 'x-csrf']) assert.ok(allowed.includes(h), h);
      assert.ok(Number(r.headers['access-control-max-age']) > 0);
    }
    const evil = await pre('http://evil.example');
    assert.equal(evil.headers['access-control-allow-origin'], undefined);
    assert.equal(evil.headers['access-control-allow-headers'], undefined);
  });

  it('marks real answers for allowed origins and serves requests without an Origin', async () => {
    const ok = await server.api('api/app.php', { action: 'join', code: '000000001', name: 'x', platform: 'windows' }, { origin: APP_ORIGIN });
    assert.equal(ok.headers['access-control-allow-origin'], APP_ORIGIN);
    assert.match(ok.headers.vary, /Origin/);
    const evil = await server.api('api/app.php', { action: 'join', code: '000000001', name: 'x', platform: 'windows' }, { origin: 'http://evil.example' });
    assert.equal(evil.headers['access-control-allow-origin'], undefined);
    const plain = await server.api('api/app.php', { action: 'join', code: '000000001', name: 'x', platform: 'windows' });
    assert.equal(plain.status, 404);
  });

  it('allows only the application\'s own origin by default', async () => {
    const s = await startServer();
    try {
      const r = await request(s.url, 'OPTIONS', 'api/app.php', undefined, { Origin: 'brivana://app', 'Access-Control-Request-Method': 'POST' });
      assert.equal(r.headers['access-control-allow-origin'], 'brivana://app');
      const other = await request(s.url, 'OPTIONS', 'api/app.php', undefined, { Origin: 'http://127.0.0.1:1234', 'Access-Control-Request-Method': 'POST' });
      assert.equal(other.headers['access-control-allow-origin'], undefined);
    } finally {
      await s.stop();
    }
  });
});

describe('relay settings', () => {
  it('gives an empty list by default and the configured servers, with relay when TURN is among them', async () => {
    const { client } = await newSession(server);
    const r = await server.api(`api/ice.php?id=${client.id}`, undefined, { auth: client.auth });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.iceServers, []);
    assert.equal(r.json.relay, false);

    const ice = [
      { urls: 'stun:127.0.0.1:3478' },
      { urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'u', credential: 'p' },
    ];
    for (const [list, relay] of [[ice.slice(0, 1), false], [ice, true]]) {
      const s = await startServer({ iceServers: list });
      try {
        const { client: c, tech, id } = await newSession(s);
        const a = await s.api(`api/ice.php?id=${c.id}`, undefined, { auth: c.auth });
        assert.deepEqual(a.json.iceServers, list);
        assert.equal(a.json.relay, relay);
        const t = await s.api(`api/ice.php?id=${id}`, undefined, { tech, headers: { 'X-CSRF': null } });
        assert.deepEqual(t.json.iceServers, list);
      } finally {
        await s.stop();
      }
    }
  });
});
