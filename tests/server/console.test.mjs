// /console/ serves the technician's pages from their folder, and rtc.js from the pages folder,
// with content types by extension and nothing from outside those folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { repoRoot, startServer } from '../harness/server.mjs';

let server;
let tmp;
before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-console-'));
  const consoleDir = path.join(tmp, 'console');
  fs.mkdirSync(path.join(consoleDir, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(consoleDir, 'index.html'), '<!doctype html><title>consola</title>');
  fs.writeFileSync(path.join(consoleDir, 'sub', 'index.html'), '<p>sub</p>');
  fs.writeFileSync(path.join(consoleDir, 'app.js'), 'console.log(1)');
  fs.writeFileSync(path.join(consoleDir, 'estilo.css'), 'body{}');
  fs.writeFileSync(path.join(tmp, 'secreto.txt'), 'SECRETO');
  fs.symlinkSync(path.join(tmp, 'secreto.txt'), path.join(consoleDir, 'enlace.txt'));
  fs.symlinkSync(tmp, path.join(consoleDir, 'fuera'));
  server = await startServer({ consoleDir });
});
after(async () => {
  await server?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// The path goes out exactly as written (no client-side clean-up of "..").
function rawGet(p) {
  return new Promise((resolve, reject) => {
    const u = new URL(server.url);
    const req = http.request({ host: u.hostname, port: u.port, path: p, method: 'GET', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body, headers: res.headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('console files', () => {
  it('serves files with content types by extension', async () => {
    const cases = [
      ['/console/', 'text/html', 'consola'],
      ['/console/index.html', 'text/html', 'consola'],
      ['/console/sub/', 'text/html', 'sub'],
      ['/console/app.js', 'text/javascript', 'console.log(1)'],
      ['/console/estilo.css', 'text/css', 'body{}'],
    ];
    for (const [p, type, text] of cases) {
      const r = await rawGet(p);
      assert.equal(r.status, 200, p);
      assert.ok(r.type.startsWith(type), `${p}: ${r.type}`);
      assert.ok(r.body.includes(text), p);
    }
    const redirect = await rawGet('/console');
    assert.equal(redirect.status, 302);
    assert.equal(redirect.headers.location, '/console/');
  });

  it('serves the project\'s session engine script beside the pages', async () => {
    const r = await rawGet('/console/rtc.js');
    assert.equal(r.status, 200);
    assert.ok(r.type.startsWith('text/javascript'));
    assert.equal(r.body, fs.readFileSync(path.join(repoRoot, 'pages', 'rtc.js'), 'utf8'));
  });

  it('gives nothing outside the folder, through "..", encodings or links', async () => {
    for (const p of [
      '/console/../secreto.txt',
      '/console/%2e%2e/secreto.txt',
      '/console/..%2fsecreto.txt',
      '/console/sub/../../secreto.txt',
      '/console/enlace.txt',
      '/console/fuera/secreto.txt',
      '/console/nada.html',
      '/console/..%5csecreto.txt',
    ]) {
      const r = await rawGet(p);
      assert.notEqual(r.status, 200, p);
      assert.ok(!r.body.includes('SECRETO'), p);
    }
  });
});
