// The environment object BV and the fetch rewrite at the top of app.js, in Chromium, talking
// cross-origin to small loopback servers that record what they receive.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { openPage } from '../harness/browser.mjs';
import { corsRecorderStack } from './fixtures/cors-recorder.mjs';
import { waitInPage } from './fixtures/pages.mjs';

// What the recorders answer, by path; anything else is a 404.
const ANSWERS = {
  '/api/echo': [200, 'application/json', JSON.stringify({ ok: true, echo: 'hola' })],
  '/api/refused': [200, 'application/json', JSON.stringify({ ok: false, error: 'Código no válido' })],
  '/api/gateway': [502, 'text/html', '<html><body>Bad gateway</body></html>'],
  '/api/plain': [200, 'text/plain', 'hola'],
  '/api/null': [200, 'application/json', 'null'],
  '/api/blank-error': [500, 'application/json', JSON.stringify({ ok: false, error: '' })],
  '/api/conflict': [409, 'application/json', JSON.stringify({ ok: false, error: 'Sesión llena' })],
  '/api/ok-missing': [200, 'application/json', JSON.stringify({ value: 3 })],
};

function answer(url) {
  const a = ANSWERS[url.pathname] || [404, 'application/json', JSON.stringify({ ok: false, error: 'No existe' })];
  return [a[0], { 'Content-Type': a[1] }, a[2]];
}

async function closedPort() {
  const srv = http.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// stack.server is the page's server; stack.other another origin.
const stack = corsRecorderStack({ answer, maxAge: '0' });

// A page with the top of app.js loaded, with `saved` (or nothing) stored under bv_server first.
async function bvPage(t, saved) {
  const page = await openPage(stack.browser, null);
  t.after(() => page.context().close());
  if (saved !== undefined) {
    await page.addInitScript((v) => localStorage.setItem('bv_server', v), saved);
  }
  await page.goto(stack.web.url + 'bv.html');
  return page;
}

test('server origin: saved value without trailing slashes, default otherwise; url with or without "/"', async (t) => {
  const cases = [
    { saved: undefined, server: 'http://127.0.0.1:8787' },
    { saved: 'http://127.0.0.1:9999///', server: 'http://127.0.0.1:9999' },
    { saved: '  https://ayuda.example.test/  ', server: 'https://ayuda.example.test' },
  ];
  for (const c of cases) {
    const page = await bvPage(t, c.saved);
    const got = await page.evaluate(() => ({
      server: SERVER,
      base: BV.base,
      auth: AUTH,
      def: DEFAULT_SERVER,
      withSlash: BV.url('/api/app.php'),
      without: BV.url('api/app.php'),
      double: BV.url('//x'),
      query: BV.url('api/ice.php?id=5'),
    }));
    assert.equal(got.def, 'http://127.0.0.1:8787');
    assert.equal(got.server, c.server, JSON.stringify(c));
    assert.equal(got.base, c.server);
    assert.equal(got.auth, null);
    assert.equal(got.withSlash, c.server + '/api/app.php');
    assert.equal(got.without, c.server + '/api/app.php');
    assert.equal(got.double, c.server + '//x', 'only one leading "/" is removed');
    assert.equal(got.query, c.server + '/api/ice.php?id=5');
  }
});

test('esc and clock', async (t) => {
  const page = await bvPage(t);
  const got = await page.evaluate(() => ({
    esc: [null, undefined, '', '<a href="x">Tom & Jerry\'s</a>', 42, 'plain'].map((s) => BV.esc(s)),
    clock: [-5, 0, 59.9, 60, 75, 3600, 6000, 36000].map((s) => BV.clock(s)),
  }));
  assert.deepEqual(got.esc, ['', '', '', '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;', '42', 'plain']);
  assert.deepEqual(got.clock, ['00:00', '00:00', '00:59', '01:00', '01:15', '60:00', '100:00', '600:00']);
});

test('fetch rewrite: address and header rules; the credential only goes to the current server', async (t) => {
  const page = await bvPage(t, stack.server.origin + '/');
  const send = (target, init) => page.evaluate(async ([tg, i, other]) => {
    const url = tg === 'request' ? new Request(SERVER + '/api/echo?from=request') : tg.replace('OTHER', other);
    const r = await fetch(url, i || undefined);
    return r.status;
  }, [target, init, stack.other.origin]);

  // Not signed in: relative paths (with or without "/") reach the server, "X-Brivana" always "1".
  assert.equal(await send('api/echo'), 200);
  let r = stack.server.last();
  assert.equal(r.path, '/api/echo');
  assert.equal(r.headers['x-brivana'], '1');
  assert.equal(r.headers['x-client-auth'], undefined);
  assert.equal(r.headers.origin, stack.web.origin, 'a cross-origin request');

  assert.equal(await send('/api/echo', { headers: { 'x-brivana': '0', 'X-Extra': 'a' } }), 200);
  r = stack.server.last();
  assert.equal(r.path, '/api/echo');
  assert.equal(r.headers['x-brivana'], '1', 'a caller\'s own X-Brivana ends up as "1"');
  assert.equal(r.headers['x-extra'], 'a');

  await page.evaluate(() => { AUTH = '7:abc'; });
  const cases = [
    { target: 'api/echo', auth: '7:abc', where: stack.server, path: '/api/echo' },
    { target: stack.server.origin + '/api/echo', auth: '7:abc', where: stack.server, path: '/api/echo' },
    { target: 'request', auth: '7:abc', where: stack.server, path: '/api/echo', query: '?from=request' },
    { target: 'OTHER/api/echo', auth: undefined, where: stack.other, path: '/api/echo' },
  ];
  for (const c of cases) {
    const before = c.where.seen.length;
    assert.equal(await send(c.target), 200, c.target);
    assert.equal(c.where.seen.length, before + 1, c.target);
    r = c.where.last();
    assert.equal(r.path, c.path, c.target);
    if (c.query) assert.equal(r.query, c.query);
    assert.equal(r.headers['x-brivana'], '1', c.target);
    assert.equal(r.headers['x-client-auth'], c.auth, c.target);
  }
});

test('api: request shapes and failures', async (t) => {
  const page = await bvPage(t, stack.server.origin);
  const call = (path, kind) => page.evaluate(async ([p, k]) => {
    let data;
    if (k === 'json') data = { action: 'join', code: '123456789', name: 'Ana' };
    if (k === 'form') {
      data = new FormData();
      data.append('kind', 'captura');
      data.append('file', new Blob(['abc'], { type: 'text/plain' }), 'nota.txt');
    }
    try {
      const v = k === undefined ? await BV.api(p) : await BV.api(p, data);
      return { ok: v };
    } catch (e) {
      return { message: e.message, status: e.status, network: e.network, isError: e instanceof Error };
    }
  }, [path, kind]);

  assert.deepEqual(await call('api/echo'), { ok: { ok: true, echo: 'hola' } });
  let r = stack.server.last();
  assert.equal(r.method, 'GET');
  assert.equal(r.body, '');
  assert.equal(r.headers['content-type'], undefined);

  assert.deepEqual(await call('/api/echo', 'json'), { ok: { ok: true, echo: 'hola' } });
  r = stack.server.last();
  assert.equal(r.method, 'POST');
  assert.equal(r.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(r.body), { action: 'join', code: '123456789', name: 'Ana' });

  await call('api/echo', 'form');
  r = stack.server.last();
  assert.equal(r.method, 'POST');
  assert.match(r.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.match(r.body, /name="file"; filename="nota.txt"/);
  assert.match(r.body, /name="kind"\r\n\r\ncaptura/);

  const failures = [
    ['api/refused', { message: 'Código no válido', status: 200 }],
    ['api/gateway', { message: 'Error 502', status: 502 }],
    ['api/plain', { message: 'Error 200', status: 200 }],
    ['api/null', { message: 'Error 200', status: 200 }],
    ['api/blank-error', { message: 'Error 500', status: 500 }],
    ['api/conflict', { message: 'Sesión llena', status: 409 }],
  ];
  for (const [path, want] of failures) {
    assert.deepEqual(await call(path, 'json'), { ...want, network: undefined, isError: true }, path);
  }
  assert.deepEqual(await call('api/ok-missing', 'json'), { ok: { value: 3 } }, 'no "ok" field is a success');

  // No answer at all: the platform's error, marked as a network failure, without status.
  const port = await closedPort();
  const net = await page.evaluate(async (p) => {
    SERVER = 'http://127.0.0.1:' + p;
    try {
      await BV.api('api/app.php', { action: 'resume' });
      return null;
    } catch (e) {
      return { message: e.message, status: e.status, network: e.network, type: e.constructor.name };
    }
  }, port);
  assert.equal(net.network, true);
  assert.equal(net.status, undefined);
  assert.equal(net.type, 'TypeError');
  assert.ok(net.message.length > 0);
});

test('toast: plain text notices stack and each leaves 4500 ms after it was shown', async (t) => {
  const page = await bvPage(t);
  await page.evaluate(() => {
    window.__toastLog = [];
    const t0 = performance.now();
    new MutationObserver((records) => {
      for (const rec of records) {
        const now = performance.now() - t0;
        if (rec.type === 'attributes' && rec.target.classList.contains('toast') && rec.target.style.opacity === '0') {
          window.__toastLog.push({ what: 'fade', text: rec.target.textContent, at: now });
        }
        for (const n of rec.addedNodes) if (n.classList && n.classList.contains('toast')) window.__toastLog.push({ what: 'add', text: n.textContent, at: now });
        for (const n of rec.removedNodes) if (n.classList && n.classList.contains('toast')) window.__toastLog.push({ what: 'remove', text: n.textContent, at: now });
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
    BV.toast('uno', 'error');
    setTimeout(() => BV.toast('<b>dos</b>'), 1000);
  });
  await waitInPage(page, () => document.querySelectorAll('.toast').length === 2, undefined, { what: 'two toasts' });
  const stacked = await page.evaluate(() => ({
    boxes: document.querySelectorAll('.toasts').length,
    texts: [...document.querySelectorAll('.toasts > .toast')].map((e) => e.textContent),
    bold: document.querySelectorAll('.toast b').length,
  }));
  assert.deepEqual(stacked, { boxes: 1, texts: ['uno', '<b>dos</b>'], bold: 0 });

  await waitInPage(page, () => window.__toastLog.filter((e) => e.what === 'remove').length === 2, undefined,
    { what: 'both toasts gone', timeout: 20000 });
  const log = await page.evaluate(() => window.__toastLog);
  const at = (what, text) => log.find((e) => e.what === what && e.text === text).at;
  for (const text of ['uno', '<b>dos</b>']) {
    const life = at('remove', text) - at('add', text);
    const fade = at('fade', text) - at('add', text);
    assert.ok(life >= 4450 && life < 6500, `${text} lived ${life} ms`);
    assert.ok(fade >= 4150 && fade < life, `${text} faded at ${fade} ms`);
  }
  assert.ok(at('remove', 'uno') < at('remove', '<b>dos</b>'), 'the first shown leaves first');
  const gap = at('remove', '<b>dos</b>') - at('remove', 'uno');
  assert.ok(gap >= 900 && gap < 2500, `removed ${gap} ms apart`);
});

test('beep reuses one audio context; the rest of the environment', async (t) => {
  const page = await bvPage(t);
  const got = await page.evaluate(() => {
    const before = BV._ac;
    BV.beep();
    const first = BV._ac;
    BV.beep(760, 90);
    return {
      before,
      isContext: first instanceof AudioContext,
      same: first === BV._ac,
      csrf: BV.csrf,
      mobile: BV.isMobile(),
      share: BV.canShareScreen(),
      copy: BV.copy(),
      modal: BV.modal(),
      global: window.BV === BV,
    };
  });
  assert.deepEqual(got, {
    before: null, isContext: true, same: true, csrf: '', mobile: false, share: true,
    copy: undefined, modal: undefined, global: true,
  });
});

test('rtc.js only defines things at load, even without BV', async (t) => {
  const page = await openPage(stack.browser, null);
  t.after(() => page.context().close());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(stack.web.url + 'rtc-only.html');
  const got = await page.evaluate(() => ({
    room: typeof window.BVRoom,
    bv: typeof window.BV,
    made: (() => { const r = new BVRoom({ sid: 's1', role: 'client' }); return [r.polite, r.status, r.after, r.stopped]; })(),
    tech: new BVRoom({ sid: 's1', role: 'tech' }).polite,
    pids: new BVRoom({ sid: 1, role: 'client' }).pid !== new BVRoom({ sid: 1, role: 'client' }).pid,
  }));
  assert.deepEqual(errors, []);
  assert.deepEqual(got, { room: 'function', bv: 'undefined', made: [true, null, 0, false], tech: false, pids: true });
});
