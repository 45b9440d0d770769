#!/usr/bin/env node
// Load on the reference server as live sessions make it: N joined sessions, and for each one a
// client and a technician that poll every 700 ms over their own kept-alive connection, sending a
// signal batch or a chat line now and then. Every simulated browser has its own loopback address
// (127.x.y.z), as real clients have their own addresses. Prints requests per second and latency
// percentiles over the measured period.
//
//   node bench/server/load.mjs [--sessions 1000] [--seconds 30] [--warmup 5] [--threads N]
//
// The server binary: $BRIVANA_SERVER_BIN, else build-test/server/brivana-server.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] !== undefined ? Number(process.argv[i + 1]) : fallback;
}

const SESSIONS = option('sessions', 1000);
const SECONDS = option('seconds', 30);
const WARMUP = option('warmup', 5);
const THREADS = option('threads', 0);
const POLL_MS = 700;
const SIGNAL_SHARE = 0.1; // of ticks that also send a signal batch
const CHAT_SHARE = 0.02; // of ticks that also send a chat line

const bin = process.env.BRIVANA_SERVER_BIN ?? path.join(root, 'build-test', 'server', 'brivana-server');

// The k-th simulated browser's own loopback address.
const addressOf = (k) => `127.${10 + Math.floor(k / 65024)}.${Math.floor(k / 254) % 256}.${(k % 254) + 1}`;

async function startServer(dbPath) {
  const args = ['--host', '127.0.0.1', '--port', '0', '--db', dbPath, '--test-control',
    '--join-limit-addr', '1000000', '--join-limit-code', '1000000'];
  if (THREADS) args.push('--threads', String(THREADS));
  // Room for thousands of connections: raise the descriptor limit for the server.
  const proc = spawn('sh', ['-c', 'ulimit -n 65536 2>/dev/null || ulimit -n 16384; exec "$0" "$@"', bin, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  return { proc, url: new URL(url) };
}

function makeClient(server, k, headers) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: addressOf(k) });
  return {
    agent,
    post(p, body) {
      const payload = JSON.stringify(body);
      const started = process.hrtime.bigint();
      return new Promise((resolve) => {
        const req = http.request({
          host: server.url.hostname, port: server.url.port, path: p, method: 'POST', agent,
          headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload), 'X-Brivana': '1', ...headers },
        }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const ms = Number(process.hrtime.bigint() - started) / 1e6;
            let json = null;
            try { json = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { json = null; }
            resolve({ status: res.statusCode, json, ms });
          });
          res.on('error', () => resolve({ status: 0, json: null, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
        });
        req.on('error', () => resolve({ status: 0, json: null, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
        req.end(payload);
      });
    },
  };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function inBatches(items, size, fn) {
  for (let i = 0; i < items.length; i += size) await Promise.all(items.slice(i, i + size).map(fn));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-load-'));
  const server = await startServer(path.join(dir, 'load.db'));
  const stop = () => { try { server.proc.kill('SIGTERM'); } catch { /* gone */ } fs.rmSync(dir, { recursive: true, force: true }); };
  process.on('exit', stop);
  try {
    const admin = makeClient(server, 0, {});
    const acct = { user: 'carga', password: 'clave-de-carga-123', name: 'Carga' };
    await admin.post('/_test/add-tech', acct);
    const login = await new Promise((resolve) => {
      const body = JSON.stringify({ action: 'login', user: acct.user, password: acct.password });
      const req = http.request({ host: server.url.hostname, port: server.url.port, path: '/api/tech.php', method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Brivana': '1', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ cookie: res.headers['set-cookie'][0].split(';')[0], csrf: JSON.parse(text).csrf }));
      });
      req.end(body);
    });
    const techHeaders = { Cookie: login.cookie, 'X-CSRF': login.csrf };

    // Sessions: created and taken by the technician, joined by each client from its address.
    const setupTech = makeClient(server, 1, techHeaders);
    const sessions = Array.from({ length: SESSIONS }, (_, i) => ({ i }));
    await inBatches(sessions, 50, async (s) => {
      const created = (await setupTech.post('/api/tech.php', { action: 'create' })).json;
      s.id = created.id;
      s.client = makeClient(server, 2 + 2 * s.i, {});
      const joined = (await s.client.post('/api/app.php', { action: 'join', code: created.code, name: `Cliente ${s.i}`, platform: 'windows' })).json;
      s.client = makeClient(server, 2 + 2 * s.i, { 'X-Client-Auth': `${joined.id}:${joined.token}` });
      s.tech = makeClient(server, 3 + 2 * s.i, techHeaders);
      const took = await setupTech.post('/api/tech.php', { action: 'take', id: s.id });
      if (took.status !== 200) throw new Error(`take failed: ${took.status}`);
    });

    const samples = [];
    let errors = 0;
    let measuring = false;
    let running = true;
    const record = (kind, r) => {
      if (!measuring) return;
      if (r.status !== 200) errors += 1;
      samples.push({ kind, ms: r.ms });
    };
    const sides = [];
    for (const s of sessions) {
      for (const [role, client] of [['client', s.client], ['tech', s.tech]]) {
        sides.push({ s, role, client, cursor: 0, mAfter: 0, fAfter: 0, inFlight: false });
      }
    }
    const tick = async (side) => {
      if (!running || side.inFlight) return;
      side.inFlight = true;
      const base = { id: side.s.id, role: side.role };
      const p = await side.client.post('/api/rtc.php', { action: 'poll', ...base, after: side.cursor, m_after: side.mAfter, f_after: side.fAfter, init: 0 });
      record('poll', p);
      if (p.json?.cursor) side.cursor = p.json.cursor;
      for (const m of p.json?.messages ?? []) side.mAfter = Math.max(side.mAfter, m.id);
      if (Math.random() < SIGNAL_SHARE) {
        const sig = { type: 'ice', payload: { pid: `${side.role}-${side.s.i}`, c: { candidate: `candidate:1 1 udp 2122260223 127.0.0.1 ${40000 + side.s.i} typ host`, sdpMid: '0', sdpMLineIndex: 0 } } };
        record('signal', await side.client.post('/api/rtc.php', { action: 'signal', ...base, signals: [sig, { type: 'ctl', payload: { pid: 'p', data: { t: 'pointer', x: Math.random(), y: Math.random() } } }] }));
      }
      if (Math.random() < CHAT_SHARE) {
        record('message', await side.client.post('/api/rtc.php', { action: 'message', ...base, body: 'Un momento, por favor.' }));
      }
      side.inFlight = false;
    };
    const timers = sides.map((side) => {
      let timer = null;
      // Start at a random phase, as real pages do.
      const first = setTimeout(() => { timer = setInterval(() => { tick(side); }, POLL_MS); tick(side); }, Math.random() * POLL_MS);
      return () => { clearTimeout(first); clearInterval(timer); };
    });

    await new Promise((r) => setTimeout(r, WARMUP * 1000));
    measuring = true;
    const t0 = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    measuring = false;
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    running = false;
    for (const t of timers) t();

    const report = (label, list) => {
      const ms = list.map((x) => x.ms).sort((a, b) => a - b);
      const f = (v) => v.toFixed(2).padStart(8);
      console.log(`${label.padEnd(8)} ${String(ms.length).padStart(8)} ${(ms.length / elapsed).toFixed(0).padStart(7)}/s  `
        + `p50 ${f(percentile(ms, 50))}  p90 ${f(percentile(ms, 90))}  p99 ${f(percentile(ms, 99))}  `
        + `p99.9 ${f(percentile(ms, 99.9))}  max ${f(ms[ms.length - 1] ?? NaN)} ms`);
    };
    console.log(`brivana-server load: ${SESSIONS} sessions (${sides.length} pollers every ${POLL_MS} ms), `
      + `${SECONDS} s measured after ${WARMUP} s, ${os.cpus().length} cores, load average ${os.loadavg()[0].toFixed(1)}`);
    report('all', samples);
    for (const kind of ['poll', 'signal', 'message']) report(kind, samples.filter((x) => x.kind === kind));
    console.log(`errors: ${errors}; over 200 ms: ${samples.filter((x) => x.ms > 200).length}`);
    for (const side of sides) side.client.agent.destroy();
  } finally {
    stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
