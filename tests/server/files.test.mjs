// Files sent into a session: the multipart upload, the file record in both sides' polls, and
// serving the file back by its address (inline for safe types, as a download otherwise).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { newSession, startServer } from '../harness/server.mjs';

let server;
before(async () => { server = await startServer({ args: ['--upload-limit', '4096'] }); });
after(async () => { await server?.stop(); });

function form(fields, file) {
  const fd = new FormData();
  for (const [k, v] of Object.entries(fields)) fd.append(k, v);
  if (file) fd.append('file', new Blob([file.data], { type: file.type }), file.name);
  return fd;
}

// Node's fetch builds the multipart body; headers as the pages send them.
async function upload(fields, file, headers) {
  const r = await fetch(new URL('api/upload.php', server.url + '/'), {
    method: 'POST', body: form(fields, file), headers: { 'X-Brivana': '1', ...headers },
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}

// A hand-made multipart body, so the file name reaches the server exactly as written.
function rawUpload(fields, file, headers) {
  const boundary = '----brivana' + Math.random().toString(16).slice(2);
  const parts = [];
  for (const [k, v] of Object.entries(fields)) {
    parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`);
  }
  parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${file.name}"\r\n`
    + `Content-Type: ${file.type}\r\n\r\n${file.data}\r\n--${boundary}--\r\n`);
  return server.api('api/upload.php', Buffer.from(parts.join(''), 'utf8'),
    { headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, ...headers } });
}

const get = (url, extra = '') => fetch(new URL(url + extra, server.url + '/'));

const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');

describe('upload and download', () => {
  it('stores a file, lists it in both polls with a chat line, and serves it back', async () => {
    const { tech, id, client } = await newSession(server, { clientName: 'Inés' });
    const up = await upload({ id: String(client.id), role: 'client', kind: 'captura' },
      { data: PNG, type: 'image/png', name: '../../captura de pantalla.png' }, { 'X-Client-Auth': client.auth });
    assert.equal(up.status, 200);
    const f = up.json.file;
    assert.equal(f.name, 'captura de pantalla.png');
    assert.equal(f.mime, 'image/png');
    assert.equal(f.size, PNG.length);
    assert.match(f.url, /\?.*&/); // already carries a query string

    for (const p of [
      (await client.rtc('poll', { after: 0, m_after: 0, f_after: 0 })).json,
      (await tech.rtc('poll', id, { after: 0, m_after: 0, f_after: 0 })).json,
    ]) {
      assert.deepEqual(p.files, [f]);
      const line = p.messages.find((m) => m.file_id === f.id);
      assert.equal(line.sender, 'client');
      assert.equal(line.author, 'Inés');
    }
    const later = (await client.rtc('poll', { after: 0, m_after: 0, f_after: f.id })).json;
    assert.deepEqual(later.files, []);

    const inline = await get(f.url);
    assert.equal(inline.status, 200);
    assert.equal(inline.headers.get('content-type'), 'image/png');
    assert.equal(inline.headers.get('x-content-type-options'), 'nosniff');
    assert.match(inline.headers.get('content-disposition'), /^inline/);
    assert.deepEqual(Buffer.from(await inline.arrayBuffer()), PNG);

    const dl = await get(f.url, '&dl=1');
    assert.equal(dl.status, 200);
    const cd = dl.headers.get('content-disposition');
    assert.match(cd, /^attachment; filename="captura de pantalla.png"/);
    assert.match(cd, /filename\*=UTF-8''captura%20de%20pantalla\.png/);
    assert.deepEqual(Buffer.from(await dl.arrayBuffer()), PNG);

    // The address is the capability: a wrong key or session gives nothing.
    const u = new URL(f.url, server.url);
    for (const [k, v] of [['k', '0'.repeat(32)], ['s', String(Number(client.id) + 1000)], ['k', '']]) {
      const bad = new URL(u);
      bad.searchParams.set(k, v);
      assert.equal((await fetch(bad)).status, 404, k);
    }
  });

  it('never serves active content inline and keeps names safe in the header', async () => {
    const { tech, id } = await newSession(server);
    const up = await rawUpload({ id: String(id), role: 'tech', kind: 'archivo' },
      { data: '<script>alert(1)</script>', type: 'text/html', name: 'C:\\tmp\\pá;gi\tna.html' },
      { Cookie: tech.cookie, 'X-CSRF': tech.csrf });
    assert.equal(up.status, 200);
    assert.equal(up.json.file.mime, 'text/html');
    assert.equal(up.json.file.name, 'página.html');
    const r = await get(up.json.file.url);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/octet-stream');
    assert.match(r.headers.get('content-disposition'), /^attachment; filename="p_gina.html"; filename\*=UTF-8''p%C3%A1gina\.html$/);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  });

  it('checks the sender, the fields and the size', async () => {
    const a = await newSession(server);
    const b = await newSession(server);
    const file = { data: 'hola', type: 'text/plain', name: 'nota.txt' };
    const cases = [
      ['no credential', { id: String(a.id), role: 'client', kind: 'k' }, file, {}, 401],
      ['other session', { id: String(b.id), role: 'client', kind: 'k' }, file, { 'X-Client-Auth': a.client.auth }, 403],
      ['tech without X-CSRF', { id: String(a.id), role: 'tech', kind: 'k' }, file, { Cookie: a.tech.cookie }, 403],
      ['no file', { id: String(a.id), role: 'client', kind: 'k' }, null, { 'X-Client-Auth': a.client.auth }, 400],
      ['bad role', { id: String(a.id), role: 'jefe', kind: 'k' }, file, { 'X-Client-Auth': a.client.auth }, 400],
      ['too large', { id: String(a.id), role: 'client', kind: 'k' }, { ...file, data: 'x'.repeat(5000) }, { 'X-Client-Auth': a.client.auth }, 413],
    ];
    for (const [what, fields, f, headers, status] of cases) {
      const r = await upload(fields, f, headers);
      assert.equal(r.status, status, what);
      assert.equal(r.json?.ok, false, what);
    }
    await a.tech.end(a.id);
    const late = await upload({ id: String(a.id), role: 'client', kind: 'k' }, file, { 'X-Client-Auth': a.client.auth });
    assert.equal(late.status, 409);
  });
});
