// Debian's coturn as a loopback relay for tests: started on a free port with the shared-secret
// (time-limited credential) scheme, no configuration file, and its log in a temporary file.
//
// Every relay started here is killed when the test process exits; tests should still call stop()
// in an after/t.after hook.

import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { ended, killAtExit, stopChild } from './children.mjs';

/** The relay credential for `username` ("expiry:session") under `secret`: base64 HMAC-SHA1. */
export function turnCredential(secret, username) {
  return createHmac('sha1', secret).update(username).digest('base64');
}

// A port free for both UDP and TCP on 127.0.0.1 (the relay listens on both).
async function freePort() {
  for (let i = 0; i < 20; i += 1) {
    const tcp = net.createServer();
    await new Promise((resolve, reject) => { tcp.once('error', reject); tcp.listen(0, '127.0.0.1', resolve); });
    const { port } = tcp.address();
    await new Promise((resolve) => tcp.close(resolve));
    const udp = dgram.createSocket('udp4');
    const ok = await new Promise((resolve) => {
      udp.once('error', () => resolve(false));
      udp.bind(port, '127.0.0.1', () => resolve(true));
    });
    try { udp.close(); } catch { /* not bound */ }
    if (ok) return port;
  }
  throw new Error('no free port for the relay');
}

// One STUN binding request over UDP; resolves true when a binding success answer comes back.
function stunAnswers(port, ms = 300) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    const id = randomBytes(12);
    const req = Buffer.alloc(20);
    req.writeUInt16BE(0x0001, 0); // binding request
    req.writeUInt16BE(0, 2);
    req.writeUInt32BE(0x2112a442, 4); // magic cookie
    id.copy(req, 8);
    const done = (v) => {
      clearTimeout(timer);
      try { sock.close(); } catch { /* closed */ }
      resolve(v);
    };
    const timer = setTimeout(() => done(false), ms);
    sock.on('error', () => done(false));
    sock.on('message', (m) => done(m.length >= 20 && m.readUInt16BE(0) === 0x0101 && m.subarray(8, 20).equals(id)));
    sock.send(req, port, '127.0.0.1');
  });
}

/**
 * Starts turnserver on 127.0.0.1 with a free port; resolves once it answers a STUN binding request.
 * opts: secret (default a random one), realm (default "brivana"), args (extra flags).
 * Returns {url ("turn:127.0.0.1:PORT"), port, secret, realm, logPath, log(), proc, stop()}.
 */
export async function startTurn({ secret = randomBytes(12).toString('hex'), realm = 'brivana', args = [] } = {}) {
  const bin = process.env.BRIVANA_TURNSERVER ?? 'turnserver';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-turn-'));
  const logPath = path.join(dir, 'turn.log');
  const port = await freePort();
  const proc = spawn(bin, [
    '-n', // no configuration file: everything is on this line
    '--listening-ip', '127.0.0.1', '--listening-port', String(port),
    '--relay-ip', '127.0.0.1', '--allow-loopback-peers',
    '--use-auth-secret', '--static-auth-secret', secret, '--realm', realm,
    '--no-tls', '--no-dtls', '--no-cli', '--no-rfc5780',
    '--log-file', logPath, '--simple-log', '--no-stdout-log',
    // kept out of /var: its pid file and its (unused) user database
    '--pidfile', path.join(dir, 'turn.pid'), '--userdb', path.join(dir, 'turndb'),
    ...args,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  killAtExit(proc);
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-8192); });
  proc.once('error', (e) => { stderr += e.message; });
  const log = () => { try { return fs.readFileSync(logPath, 'utf8'); } catch { return ''; } };

  const turn = {
    url: `turn:127.0.0.1:${port}`,
    port,
    secret,
    realm,
    logPath,
    log,
    proc,
    async stop() {
      await stopChild(proc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };

  const end = Date.now() + 15000;
  while (!(await stunAnswers(port))) {
    if (ended(proc) || Date.now() > end) {
      await turn.stop();
      throw new Error(`turnserver did not start on port ${port} (${proc.exitCode ?? proc.signalCode ?? 'timeout'})\n`
        + stderr + '\n' + log().slice(-4000));
    }
  }
  return turn;
}
