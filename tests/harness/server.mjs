// Starts the reference support server for tests and talks to it over HTTP.
//
// Every server started here is killed when the test process exits, even when a
// test fails before its own cleanup runs; tests should still call stop() in an
// after/t.after hook so a file's servers do not outlive it.

import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { killAtExit, stopChild } from './children.mjs';

const run = promisify(execFile);

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const tempDirs = new Set();
process.on('exit', () => {
  for (const d of tempDirs) {
    try { fs.rmSync(d, { recursive: true, force: true }); } catch { /* best effort */ }
  }
});

/** Path of the brivana-server binary: $BRIVANA_SERVER_BIN, else the usual build folders. */
export function serverBin() {
  if (process.env.BRIVANA_SERVER_BIN) return process.env.BRIVANA_SERVER_BIN;
  const candidates = [
    path.join(repoRoot, 'build-test', 'server', 'brivana-server'),
    path.join(repoRoot, 'build-server', 'server', 'brivana-server'),
  ];
  for (const c of candidates) {
    if (fs.existsSync(c)) return c;
  }
  throw new Error('brivana-server not found; build it or set BRIVANA_SERVER_BIN (looked in '
    + candidates.join(', ') + ')');
}

function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-test-'));
  tempDirs.add(d);
  return d;
}

function launch(args, { timeoutMs = 20000 } = {}) {
  const bin = serverBin();
  const proc = killAtExit(spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  let stderr = '';
  let stdout = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 65536) stderr = stderr.slice(-65536);
    if (process.env.BRIVANA_SERVER_LOG) process.stderr.write(d);
  });
  proc.stdout.setEncoding('utf8');
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      try { proc.kill('SIGKILL'); } catch { /* gone */ }
      reject(new Error(`brivana-server did not start (${why}); args: ${args.join(' ')}\n${stderr}`));
    };
    const timer = setTimeout(() => fail('timeout'), timeoutMs);
    const onExit = (code, sig) => fail(`exited with ${code ?? sig}`);
    proc.once('exit', onExit);
    proc.once('error', (e) => fail(e.message));
    proc.stdout.on('data', (d) => {
      stdout += d;
      const m = /brivana-server listening on (http:\/\/[^\s]+)/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        proc.off('exit', onExit);
        resolve({ proc, url: m[1], stderr: () => stderr });
      }
    });
  });
}

function buildArgs(opts, dbPath, port) {
  const args = ['--host', '127.0.0.1', '--port', String(port), '--db', dbPath];
  const origins = opts.allowOrigin === undefined ? [] : [].concat(opts.allowOrigin);
  for (const o of origins) args.push('--allow-origin', o);
  if (opts.iceServers !== undefined) {
    args.push('--ice-servers', typeof opts.iceServers === 'string' ? opts.iceServers : JSON.stringify(opts.iceServers));
  }
  if (typeof opts.faults === 'string' && opts.faults) args.push('--faults', opts.faults);
  if (opts.faultSeed !== undefined) args.push('--fault-seed', String(opts.faultSeed));
  if (opts.faultControl !== false) args.push('--fault-control');
  if (opts.consoleDir) args.push('--console-dir', opts.consoleDir);
  if (opts.pagesDir) args.push('--pages-dir', opts.pagesDir);
  if (opts.company) args.push('--company', opts.company);
  // Lets addTech() create accounts in a database only the server process can see.
  args.push('--test-control');
  if (opts.args) args.push(...opts.args);
  return args;
}

/**
 * One HTTP request with full control over headers (Origin included).
 * body: undefined → no body; a string/Buffer → sent as is; anything else → JSON.
 * Resolves {status, json, text, headers}; rejects with err.network = true when no answer came.
 */
export function request(baseUrl, method, p, body, headers = {}, { timeoutMs = 30000 } = {}) {
  const url = new URL(p.replace(/^\//, ''), baseUrl.endsWith('/') ? baseUrl : baseUrl + '/');
  const h = {};
  for (const [k, v] of Object.entries(headers)) {
    if (v !== null && v !== undefined) h[k] = v;
  }
  let payload = null;
  if (body !== undefined && body !== null) {
    if (typeof body === 'string' || Buffer.isBuffer(body)) payload = body;
    else {
      payload = JSON.stringify(body);
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    }
    h['Content-Length'] = Buffer.byteLength(payload);
  }
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', (e) => { e.network = true; reject(e); });
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        const text = buf.toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, json, text, body: buf, headers: res.headers });
      });
    });
    req.setTimeout(timeoutMs, () => req.destroy(Object.assign(new Error('request timed out'), { timeout: true })));
    req.on('error', (e) => { e.network = true; reject(e); });
    if (payload !== null) req.write(payload);
    req.end();
  });
}

let techCounter = 0;

/**
 * Starts brivana-server on a free port with a fresh database.
 * opts: {allowOrigin, iceServers, faults (rules text, or a list of rule objects applied via
 * setFaults right after start), faultSeed, faultControl (default true), consoleDir, pagesDir,
 * db (default ':memory:'), persist (use a temp db file), company, args: [...]}
 */
export async function startServer(opts = {}) {
  let tmp = null;
  let dbPath = opts.db;
  if (!dbPath) {
    if (opts.persist) {
      tmp = tempDir();
      dbPath = path.join(tmp, 'brivana.db');
    } else {
      dbPath = ':memory:';
    }
  }
  let port = 0;
  let running = await launch(buildArgs(opts, dbPath, port));
  port = Number(new URL(running.url).port);

  const server = {
    url: running.url,
    port,
    dbPath,
    proc: running.proc,
    stderr: () => running.stderr(),

    async stop() {
      await stopChild(server.proc, 8000);
    },

    /** The first row of a query on the database file (with `persist` or `db`), read by Debian's sqlite3 as text fields. */
    async dbRow(sql) {
      const { stdout } = await run('sqlite3', ['-readonly', dbPath, sql]);
      return stdout.trim().split('\n')[0].split('|');
    },

    /** Stops and starts again on the same database file (and the same port when it is free). */
    async restart() {
      await server.stop();
      try {
        running = await launch(buildArgs(opts, dbPath, server.port));
      } catch {
        running = await launch(buildArgs(opts, dbPath, 0));
      }
      server.proc = running.proc;
      server.url = running.url;
      server.port = Number(new URL(running.url).port);
      if (Array.isArray(opts.faults)) await server.setFaults(opts.faults);
    },

    /** Replaces the fault rules at run time: [{action, mode, share, count, delay_ms}]. */
    async setFaults(rules) {
      const r = await request(server.url, 'POST', '/_faults', { rules }, { 'X-Brivana': '1' });
      if (r.status !== 200 || !r.json?.ok) throw new Error(`setFaults failed: ${r.status} ${r.text}`);
      return r.json;
    },

    /** Adds a technician account; returns {user, password, name}. */
    async addTech({ user, password, name } = {}) {
      techCounter += 1;
      const t = {
        user: user ?? `tech${process.pid}x${techCounter}`,
        password: password ?? `clave-${techCounter}-${Math.random().toString(36).slice(2)}`,
        name: name ?? `Técnico ${techCounter}`,
      };
      if (dbPath === ':memory:') {
        const r = await request(server.url, 'POST', '/_test/add-tech', t, { 'X-Brivana': '1' });
        if (r.status !== 200 || !r.json?.ok) throw new Error(`addTech failed: ${r.status} ${r.text}`);
      } else {
        const res = spawnSync(serverBin(), ['add-tech', '--db', dbPath, '--user', t.user, '--name', t.name], {
          input: t.password + '\n', encoding: 'utf8', timeout: 60000,
        });
        if (res.status !== 0) throw new Error(`add-tech failed (${res.status}): ${res.stderr}`);
      }
      return t;
    },

    /** Signs a technician in; returns a Tech with cookie, csrf and helpers. */
    async techLogin(user, password) {
      const r = await server.api('api/tech.php', { action: 'login', user, password });
      if (r.status !== 200 || !r.json?.ok) throw new Error(`tech login failed: ${r.status} ${r.text}`);
      const setCookie = [].concat(r.headers['set-cookie'] ?? []);
      const cookie = setCookie.map((c) => c.split(';')[0]).find((c) => c.startsWith('bv_tech='));
      if (!cookie) throw new Error('tech login set no cookie');
      const tech = {
        user,
        name: r.json.tech?.name,
        cookie,
        cookieValue: cookie.slice('bv_tech='.length),
        csrf: r.json.csrf,
        api: (p, body, o = {}) => server.api(p, body, { ...o, tech }),
        async action(action, fields = {}) {
          const res = await tech.api('api/tech.php', { action, ...fields });
          if (res.status !== 200 || !res.json?.ok) {
            throw Object.assign(new Error(`tech ${action} failed: ${res.status} ${res.text}`), { res });
          }
          return res.json;
        },
        async createSession() {
          const j = await tech.action('create');
          return { id: j.id, code: j.code };
        },
        take: (id) => tech.action('take', { id }),
        end: (id) => tech.action('end', { id }),
        cancel: (id) => tech.action('cancel', { id }),
        queue: () => tech.action('queue'),
        /** rtc.php call as the technician of session id. */
        rtc: (action, id, fields = {}) => tech.api('api/rtc.php', { action, id, role: 'tech', ...fields }),
      };
      return tech;
    },

    /**
     * One request to the server. body undefined → GET, else POST (JSON unless a string/Buffer).
     * o.auth: "id:token" for X-Client-Auth; o.tech: a Tech (cookie + X-CSRF); o.origin: Origin header;
     * o.headers: extra headers (a null value removes a default one, e.g. {'X-Brivana': null}).
     */
    api(p, body, o = {}) {
      const headers = { 'X-Brivana': '1' };
      if (o.auth) headers['X-Client-Auth'] = o.auth;
      if (o.tech) {
        headers.Cookie = o.tech.cookie;
        headers['X-CSRF'] = o.tech.csrf;
      }
      if (o.origin) headers.Origin = o.origin;
      Object.assign(headers, o.headers ?? {});
      const method = o.method ?? (body === undefined ? 'GET' : 'POST');
      return request(server.url, method, p, body, headers, o);
    },
  };

  if (Array.isArray(opts.faults)) await server.setFaults(opts.faults);
  server.cleanup = async () => {
    await server.stop();
    if (tmp) {
      fs.rmSync(tmp, { recursive: true, force: true });
      tempDirs.delete(tmp);
    }
  };
  return server;
}

/** Joins a session as the client; returns the join answer plus auth ("id:token"). */
export async function joinClient(server, code, name = 'Ana Pérez') {
  const r = await server.api('api/app.php', { action: 'join', code: String(code), name, platform: 'windows' });
  if (r.status !== 200 || !r.json?.ok) throw new Error(`join failed: ${r.status} ${r.text}`);
  const j = r.json;
  const client = { id: j.id, token: j.token, code: j.code, company: j.company, name: j.name, auth: `${j.id}:${j.token}` };
  client.rtc = (action, fields = {}) => server.api('api/rtc.php', { action, id: client.id, role: 'client', ...fields }, { auth: client.auth });
  return client;
}

/** A technician (fresh account, signed in), a session it created, a client that joined, taken. */
export async function newSession(server, { clientName = 'Ana Pérez', techName } = {}) {
  const acct = await server.addTech({ name: techName });
  const tech = await server.techLogin(acct.user, acct.password);
  const { id, code } = await tech.createSession();
  const client = await joinClient(server, code, clientName);
  await tech.take(id);
  return { tech, id, code, client };
}
