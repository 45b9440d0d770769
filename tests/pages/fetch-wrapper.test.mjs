// The page's fetch rewrite with the targets a script may hand it: a redirect from the server, URL
// objects and request objects. Two loopback servers record what reaches them.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from '../harness/browser.mjs';
import { corsRecorderStack } from './fixtures/cors-recorder.mjs';

// "/api/away" redirects to the address in its "to" query parameter; the rest answer {ok: true}.
function answer(url) {
  if (url.pathname === '/api/away') return [302, { Location: url.searchParams.get('to') }, undefined];
  return [200, { 'Content-Type': 'application/json' }, JSON.stringify({ ok: true })];
}

// stack.server is the page's server; stack.other another origin.
const stack = corsRecorderStack({ answer, methods: 'GET, POST, PUT, OPTIONS' });

// A signed-in page whose server is the recorder.
async function signedInPage(t) {
  const page = await openPage(stack.browser, null);
  t.after(() => page.context().close());
  await page.addInitScript((v) => localStorage.setItem('bv_server', v), stack.server.origin);
  await page.goto(stack.web.url + 'bv.html');
  await page.evaluate(() => { AUTH = '12:secreto'; });
  return page;
}

test('a redirect from the server is refused, so the credential never follows it elsewhere', async (t) => {
  const page = await signedInPage(t);
  const to = stack.other.origin + '/api/landing';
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
  assert.equal(stack.server.seen.filter((r) => r.path === '/api/away').length, 3, 'each request reached the server');
  assert.deepEqual(stack.other.seen, [], 'nothing reached the other origin');

  // Requests to other origins are the caller's business: their redirects are followed as usual.
  const elsewhere = await page.evaluate(async (o) => (await fetch(o + '/api/away?to=' + encodeURIComponent(o + '/api/x'))).status,
    stack.other.origin);
  assert.equal(elsewhere, 200);
  assert.equal(stack.other.seen.at(-1).path, '/api/x');
  assert.equal(stack.other.seen.at(-1).headers['x-client-auth'], undefined);
});

test('a URL object is read as its address', async (t) => {
  const page = await signedInPage(t);
  const cases = [
    { addr: stack.server.origin + '/api/echo?de=url', rec: stack.server, path: '/api/echo', query: '?de=url', auth: '12:secreto' },
    { addr: stack.other.origin + '/api/echo', rec: stack.other, path: '/api/echo', query: '', auth: undefined },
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
    const n = stack.server.seen.length;
    assert.equal(await send(c.kind), 200, c.kind);
    assert.equal(stack.server.seen.length, n + 1, c.kind + ' reached the server');
    const r = stack.server.seen.at(-1);
    assert.deepEqual(
      [r.method, r.path, r.query, r.headers['content-type'], r.headers['x-extra'], r.body, r.headers['x-brivana'], r.headers['x-client-auth']],
      [c.method, c.path, c.query, c.type, c.extra, c.body, '1', '12:secreto'], c.kind);
  }
});
