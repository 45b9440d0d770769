// BVChat, BVUpload and BVMicMeter in a real page: chat lines with their classes, time, attachments
// and the follow rule; the upload form; the level meter driven by a real (fake-device) microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { widgetStack } from './fixtures/widgets.mjs';
import { waitInPage } from './fixtures/pages.mjs';

const stack = widgetStack();

test('size text: kibibytes rounded, at least 1; mebibytes with one decimal above 1048576 bytes', async (t) => {
  const page = await stack.open(t);
  const cases = [[0, '1 KB'], [100, '1 KB'], [1536, '2 KB'], [1048576, '1024 KB'], [1048577, '1.0 MB'],
    [5 * 1048576 + 300000, '5.3 MB']];
  const got = await page.evaluate((c) => c.map(([n]) => BVChat.size(n)), cases);
  assert.deepEqual(got, cases.map(([, s]) => s));
});

test('chat lines: system, own and other lines, markup as text, time in es-MX, attachments', async (t) => {
  const page = await stack.open(t, { timezoneId: 'America/Mexico_City' });
  const lines = await page.evaluate(() => {
    const log = document.createElement('div');
    document.body.appendChild(log);
    const files = new Map([
      [7, { id: 7, name: 'pantalla.png', mime: 'image/png', size: 2048, url: '/api/upload.php?id=1&s=2&k=a' }],
      [8, { id: 8, name: 'informe <final>.pdf', mime: 'application/pdf', size: 1536, url: '/api/upload.php?id=1&s=3&k=b' }],
    ]);
    const at = 1765000000; // 23:46 in Mexico City
    const msgs = [
      { id: 1, sender: 'system', author: 'Sistema', body: 'El técnico <b>entró</b>', at, file_id: 7 },
      { id: 2, sender: 'client', author: '<img src=x onerror="window.pwned=1">Ana', body: '<i>hola</i>', at },
      { id: 3, sender: 'tech', author: 'Marta', body: 'mira', at, file_id: 7 },
      { id: 4, sender: 'client', author: 'Ana', body: 'el informe', at, file_id: 8 },
      { id: 5, sender: 'client', author: 'Ana', body: 'sin archivo', at, file_id: 99 },
    ];
    return msgs.map((m) => {
      const el = BVChat.render(log, m, 'tech', files);
      return {
        cls: el.className,
        parent: el.parentNode === log,
        small: el.querySelector('small')?.textContent ?? null,
        smallKids: el.querySelector('small')?.children.length ?? null,
        text: el.textContent,
        tags: [...el.querySelectorAll('*')].map((x) => x.tagName.toLowerCase()),
        img: el.querySelector('img') && { src: el.querySelector('img').getAttribute('src'), alt: el.querySelector('img').alt, full: el.querySelector('img').dataset.full },
        link: el.querySelector('a') && { cls: el.querySelector('a').className, href: el.querySelector('a').getAttribute('href'), text: el.querySelector('a').textContent },
        pwned: !!window.pwned,
      };
    });
  });
  const [sys, other, mineImg, file, missing] = lines;
  assert.deepEqual(sys, { cls: 'msg sys', parent: true, small: null, smallKids: null, text: 'El técnico <b>entró</b>', tags: [], img: null, link: null, pwned: false });
  assert.equal(other.cls, 'msg');
  assert.equal(other.small, '<img src=x onerror="window.pwned=1">Ana · 11:46 p.m.');
  assert.equal(other.smallKids, 0, 'the author is text, not markup');
  assert.deepEqual(other.tags, ['small', 'div']);
  assert.equal(other.text, '<img src=x onerror="window.pwned=1">Ana · 11:46 p.m.<i>hola</i>');
  assert.equal(mineImg.cls, 'msg me');
  assert.deepEqual(mineImg.img, { src: '/api/upload.php?id=1&s=2&k=a', alt: 'pantalla.png', full: '/api/upload.php?id=1&s=2&k=a' });
  assert.equal(mineImg.link, null);
  assert.deepEqual(file.link, { cls: 'file', href: '/api/upload.php?id=1&s=3&k=b&dl=1', text: '⬇ informe <final>.pdf (2 KB)' });
  assert.equal(file.img, null);
  assert.deepEqual(missing.tags, ['small', 'div'], 'a file the map does not hold shows no attachment');
  assert.equal(lines.at(-1).pwned, false);
});

test('follow rule: within 30 px of the end follows; further up stays, unless the line is the caller\'s own', async (t) => {
  const page = await stack.open(t);
  const got = await page.evaluate(() => {
    const log = document.createElement('div');
    log.style.cssText = 'height:150px;overflow:auto;font:14px/20px sans-serif';
    document.body.appendChild(log);
    const add = (sender) => BVChat.render(log, { sender, author: sender, body: 'línea', at: 0 }, 'tech', null);
    for (let i = 0; i < 20; i++) add('client');
    const end = () => log.scrollHeight - log.clientHeight;
    const out = { filled: log.scrollHeight > 300, atEnd: log.scrollTop === end() };
    const cases = [['near', 20, 'client'], ['far', 60, 'client'], ['far own', 60, 'tech'], ['far system', 60, 'system']];
    for (const [name, up, sender] of cases) {
      log.scrollTop = end() - up;
      const before = log.scrollTop;
      add(sender);
      out[name] = log.scrollTop === end() ? 'end' : (log.scrollTop === before ? 'stayed' : 'moved ' + log.scrollTop);
    }
    return out;
  });
  assert.deepEqual(got, { filled: true, atEnd: true, near: 'end', far: 'stayed', 'far own': 'end', 'far system': 'stayed' });
});

test('upload: fields id, role, kind, file in that order; the default name is kind-<ms>.png', async (t) => {
  const page = await stack.open(t);
  const got = await page.evaluate(async () => {
    const calls = [];
    BV.api = async (path, data) => {
      calls.push({ path, entries: [...data.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : { name: v.name, type: v.type, size: v.size }]) });
      return { ok: true, file: { id: 1 } };
    };
    const before = Date.now();
    const r1 = await BVUpload(42, 'tech', new Blob(['%PDF-1.4'], { type: 'application/pdf' }), 'captura');
    const after = Date.now();
    await BVUpload(42, 'tech', new Blob(['hola'], { type: 'text/plain' }), 'archivo', 'notas.txt');
    return { calls, before, after, r1, same: globalThis.BVUpload === globalThis.uploadToSession };
  });
  assert.equal(got.same, true);
  assert.deepEqual(got.r1, { ok: true, file: { id: 1 } }, 'the answer comes back to the caller');
  const [first, second] = got.calls;
  assert.equal(first.path, 'api/upload.php');
  assert.deepEqual(first.entries.map(([k]) => k), ['id', 'role', 'kind', 'file']);
  assert.deepEqual(first.entries.slice(0, 3), [['id', '42'], ['role', 'tech'], ['kind', 'captura']]);
  const m = /^captura-(\d+)\.png$/.exec(first.entries[3][1].name);
  assert.ok(m, first.entries[3][1].name);
  assert.ok(Number(m[1]) >= got.before && Number(m[1]) <= got.after);
  assert.equal(first.entries[3][1].type, 'application/pdf', 'the blob is sent as it is, whatever the name says');
  assert.equal(second.entries[3][1].name, 'notas.txt');
});

test('upload failures are BV.api failures: the server\'s text, or the status', async (t) => {
  const page = await stack.open(t);
  // The static server has no upload endpoint: a 404 answer that is not JSON.
  const err = await page.evaluate(() => BVUpload(1, 'tech', new Blob(['x']), 'archivo').then(() => null, (e) => ({ message: e.message, status: e.status })));
  assert.deepEqual(err, { message: 'Error 404', status: 404 });
});

test('mic meter: mean × 2.2 capped at 100, 0 while muted, stops when the track ends', async (t) => {
  const page = await stack.open(t);
  await page.evaluate(async () => {
    // The analyser reports a chosen level for every bin; everything else is the real audio graph.
    window.level = 10;
    window.ctxClosed = 0;
    AnalyserNode.prototype.getByteFrequencyData = function (arr) { arr.fill(window.level); };
    const close = AudioContext.prototype.close;
    AudioContext.prototype.close = function () { window.ctxClosed += 1; return close.call(this); };
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    window.track = s.getAudioTracks()[0];
    window.bar = document.createElement('div');
    document.body.appendChild(window.bar);
    BVMicMeter(window.track, window.bar);
    window.first = window.bar.style.width;
  });
  assert.equal(await page.evaluate(() => window.first), '22%', 'the first reading is taken at once');
  const steps = [
    ['track.enabled = false', '0%'],
    ['track.enabled = true; level = 50', '100%'],
    ['level = 255', '100%'],
    ['level = 20', '44%'],
  ];
  for (const [act, want] of steps) {
    await page.evaluate(`(() => { ${act}; })()`);
    await waitInPage(page, (w) => window.bar.style.width === w, want, { what: `${act} → ${want}` });
  }
  await page.evaluate(() => { window.track.stop(); window.level = 30; });
  await waitInPage(page, () => window.ctxClosed === 1, undefined, { what: 'audio context closed' });
  assert.equal(await page.evaluate(() => window.bar.style.width), '44%', 'an ended track is no longer read');
});

test('mic meter without audio support leaves the element alone', async (t) => {
  const page = await stack.open(t);
  const w = await page.evaluate(() => {
    const bar = document.createElement('div');
    bar.style.width = '37%';
    window.AudioContext = undefined;
    window.webkitAudioContext = undefined;
    BVMicMeter({ readyState: 'live', enabled: true }, bar);
    return bar.style.width;
  });
  assert.equal(w, '37%');
});
