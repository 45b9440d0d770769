// The page's fetch rewrite with the targets a script may hand it: a redirect from the server, URL
// objects and request objects. Two loopback servers record what reaches them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, serveStatic, openPage } from '../harness/browser.mjs';
import { clientRoutes } from './fixtures/pages.mjs';

// Answers CORS preflights for any origin; records every other request. "/api/away" redirects to
// the address in its "to" query parameter.
async function startRecorder() {
  const seen = [];
  const srv = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, OPTIONS',
      'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      seen.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8') });
      if (url.pathname === '/api/away') {
        res.writeHead(302, { ...cors, Location: url.searchParams.get('to') });
        res.end();
        return;
      }
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ok: true }));
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${srv.address().port}`, seen, stop: () => new Promise((r) => srv.close(r)) };
}

let browser;
let web;
let server;
let other;

before(async () => {
  browser = await launchBrowser();
  web = await serveStatic(clientRoutes());
  server = await startRecorder();
  other = await startRecorder();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await server?.stop();
  await other?.stop();
});

// A signed-in page whose server is the recorder.
async function signedInPage(t) {
  const page = await openPage(browser, null);
  t.after(() => page.context().close());
  await page.addInitScript((v) => localStorage.setItem('bv_server', v), server.origin);
  await page.goto(web.url + 'bv.html');
  await page.evaluate(() => { AUTH = '12:secreto'; });
  return page;
}

test('a redirect from the server is refused, so the credential never follows it elsewhere', async (t) => {
  const page = await signedInPage(t);
  const to = other.origin + '/api/landing';
  const got = await page.evaluate(async (dest) => {
    const out = {};
    for (const [name, run] of [
      ['plain', () => fetch('api/away?to=' + encodeURIComponent(dest))],
      ['follow asked', () => fetch(SERVER + '/api/away?to=' + encodeURIComponent(dest), { redirect: 'follow' })],
      ['api', () => BV.api('api/away?to=' + encodeURIComponent(dest), { action: 'poll' })],
    ]) {
      try {
        const r = await run();
        out[name] = { status: r.status, url: r.url };
      } catch (e) {
        out[name] = { error: e.name, network: e.network === true };
      }
    }
    return out;
  }, to);
  assert.deepEqual(got, {
    plain: { error: 'TypeError', network: false },
    'follow asked': { error: 'TypeError', network: false },
    api: { error: 'TypeError', network: true },
  });
  assert.equal(server.seen.filter((r) => r.path === '/api/away').length, 3, 'each request reached the server');
  assert.deepEqual(other.seen, [], 'nothing reached the other origin');

  // Requests to other origins are the caller's business: their redirects are followed as usual.
  const elsewhere = await page.evaluate(async (o) => (await fetch(o + '/api/away?to=' + encodeURIComponent(o + '/api/x'))).status,
    other.origin);
  assert.equal(elsewhere, 200);
  assert.equal(other.seen.at(-1).path, '/api/x');
  assert.equal(other.seen.at(-1).headers['x-client-auth'], undefined);
});

test('a URL object is read as its address', async (t) => {
  const page = await signedInPage(t);
  const cases = [
    { addr: server.origin + '/api/echo?de=url', rec: server, path: '/api/echo', query: '?de=url', auth: '12:secreto' },
    { addr: other.origin + '/api/echo', rec: other, path: '/api/echo', query: '', auth: undefined },
  ];
  for (const c of cases) {
    const n = c.rec.seen.length;
    assert.equal(await page.evaluate(async (a) => (await fetch(new URL(a))).status, c.addr), 200, c.addr);
    assert.equal(c.rec.seen.length, n + 1, c.addr);
    const r = c.rec.seen.at(-1);
    assert.deepEqual([r.path, r.query, r.headers['x-brivana'], r.headers['x-client-auth']], [c.path, c.query, '1', c.auth], c.addr);
  }
});

test('a request object keeps its method, body and headers; options given beside it win', async (t) => {
  const page = await signedInPage(t);
  const send = (kind) => page.evaluate(async (k) => {
    const body = JSON.stringify({ action: 'message', body: 'hola' });
    const headers = { 'Content-Type': 'application/json', 'X-Extra': 'b', 'X-Brivana': '0' };
    let r;
    if (k === 'absolute') r = await fetch(new Request(SERVER + '/api/rtc.php?via=req', { method: 'POST', body, headers }));
    if (k === 'relative') r = await fetch(new Request('/api/rtc.php', { method: 'PUT', body, headers }));
    if (k === 'overridden') {
      r = await fetch(new Request(SERVER + '/api/rtc.php', { method: 'POST', body, headers }),
        { method: 'PUT', body: 'otro', headers: { 'Content-Type': 'text/plain' } });
    }
    if (k === 'get') r = await fetch(new Request('api/ice.php?id=4', { headers: { 'X-Extra': 'c' } }));
    return r.status;
  }, kind);

  const cases = [
    { kind: 'absolute', method: 'POST', path: '/api/rtc.php', query: '?via=req', type: 'application/json', extra: 'b',
      body: '{"action":"message","body":"hola"}' },
    { kind: 'relative', method: 'PUT', path: '/api/rtc.php', query: '', type: 'application/json', extra: 'b',
      body: '{"action":"message","body":"hola"}' },
    { kind: 'overridden', method: 'PUT', path: '/api/rtc.php', query: '', type: 'text/plain', extra: undefined, body: 'otro' },
    { kind: 'get', method: 'GET', path: '/api/ice.php', query: '?id=4', type: undefined, extra: 'c', body: '' },
  ];
  for (const c of cases) {
    const n = server.seen.length;
    assert.equal(await send(c.kind), 200, c.kind);
    assert.equal(server.seen.length, n + 1, c.kind + ' reached the server');
    const r = server.seen.at(-1);
    assert.deepEqual(
      [r.method, r.path, r.query, r.headers['content-type'], r.headers['x-extra'], r.body, r.headers['x-brivana'], r.headers['x-client-auth']],
      [c.method, c.path, c.query, c.type, c.extra, c.body, '1', '12:secreto'], c.kind);
  }
});
