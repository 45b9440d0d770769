// Network namespaces for the outage tests: the support server, the client's browser and the
// technician's browser each in a namespace of their own, the client's link running through the
// link impairer (tests/tools/net_impairer.cpp), which can delay, drop and black out its packets.
//
//   test process (this namespace) ── veth ── server ns ── veth ── technician ns
//                                                │
//                                           TUN ─ impairer ─ TUN
//                                                               │
//                                                          client ns
//
// The server namespace routes between the others. Every address is a 10.K.x.y inside these
// namespaces; this namespace only holds the near end of the first veth pair, so the test can reach
// the server. Everything is removed by cleanup(), when the process exits, and, for namespaces left
// behind by a killed run, by the next run.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../harness/browser.mjs';
import { repoRoot } from '../harness/server.mjs';

const CHROMIUM = process.env.BRIVANA_CHROMIUM ?? '/usr/bin/chromium';

export function impairerBin() {
  const dir = process.env.BRIVANA_TOOLS_DIR ?? path.join(repoRoot, 'build-test', 'tests', 'tools');
  return path.join(dir, 'brivana-net-impairer');
}

function run(args, { allowFail = false } = {}) {
  const r = spawnSync(args[0], args.slice(1), { encoding: 'utf8', timeout: 20000 });
  if (r.status !== 0 && !allowFail) {
    throw new Error(`${args.join(' ')} failed (${r.status ?? r.signal}): ${r.stderr || r.error?.message}`);
  }
  return r.stdout ?? '';
}

/** Why the outage tests cannot run here, or null when they can. */
export function unavailable() {
  if (process.platform !== 'linux') return 'needs Linux network namespaces';
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'needs root for network namespaces';
  if (spawnSync('ip', ['-V']).status !== 0) return 'needs the "ip" tool (iproute2)';
  if (!fs.existsSync('/dev/net/tun')) return 'needs /dev/net/tun';
  if (!fs.existsSync(impairerBin())) return 'needs ' + impairerBin() + ' (build the testing configuration)';
  return null;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Namespaces of earlier runs whose process is gone (a run killed before its cleanup).
function sweepStale() {
  for (const line of run(['ip', 'netns', 'list'], { allowFail: true }).split('\n')) {
    const m = /^bvn([0-9a-z]+)[sct]\b/.exec(line.trim());
    if (m && !alive(parseInt(m[1], 36))) run(['ip', 'netns', 'del', line.trim().split(/\s+/)[0]], { allowFail: true });
  }
}

// A 10.K.0.0/16 block that nothing on this machine uses yet.
function freeBlock() {
  const used = run(['ip', '-4', 'addr']) + run(['ip', '-4', 'route']);
  for (let i = 0; i < 150; i += 1) {
    const k = 100 + ((process.pid + i) % 150);
    if (!used.includes(`10.${k}.`)) return k;
  }
  throw new Error('no free 10.K.0.0/16 block for the test network');
}

/**
 * Builds the namespaces, the links and the impairer. Returns
 *   {ns: {server, client, tech}, serverHost, clientAddr, techAddr, impairer, wrap(ns, dir), cleanup()}.
 */
export async function makeNet() {
  sweepStale();
  const id = process.pid.toString(36);
  const k = freeBlock();
  const ns = { server: `bvn${id}s`, client: `bvn${id}c`, tech: `bvn${id}t` };
  const dev = { host: `bv${id}h`, hostPeer: `bv${id}hs`, toTech: `bv${id}st`, techEnd: `bv${id}ts`, tunClient: `bv${id}ca`, tunServer: `bv${id}cb` };
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-net-'));
  let impairer = null;
  let done = false;

  const cleanup = () => {
    if (done) return;
    done = true;
    if (impairer) impairer.kill();
    for (const n of Object.values(ns)) run(['ip', 'netns', 'del', n], { allowFail: true });
    run(['ip', 'link', 'del', dev.host], { allowFail: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  process.on('exit', cleanup);

  try {
    for (const n of Object.values(ns)) {
      run(['ip', 'netns', 'add', n]);
      run(['ip', '-n', n, 'link', 'set', 'lo', 'up']);
    }
    for (const n of [ns.client, ns.tech]) {
      run(['ip', 'netns', 'exec', n, 'sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1']);
    }
    run(['ip', 'link', 'add', dev.host, 'type', 'veth', 'peer', 'name', dev.hostPeer, 'netns', ns.server]);
    run(['ip', 'addr', 'add', `10.${k}.0.1/30`, 'dev', dev.host]);
    run(['ip', 'link', 'set', dev.host, 'up']);
    run(['ip', '-n', ns.server, 'addr', 'add', `10.${k}.0.2/30`, 'dev', dev.hostPeer]);
    run(['ip', '-n', ns.server, 'link', 'set', dev.hostPeer, 'up']);

    run(['ip', '-n', ns.server, 'link', 'add', dev.toTech, 'type', 'veth', 'peer', 'name', dev.techEnd, 'netns', ns.tech]);
    run(['ip', '-n', ns.server, 'addr', 'add', `10.${k}.2.1/30`, 'dev', dev.toTech]);
    run(['ip', '-n', ns.server, 'link', 'set', dev.toTech, 'up']);
    run(['ip', '-n', ns.tech, 'addr', 'add', `10.${k}.2.2/30`, 'dev', dev.techEnd]);
    run(['ip', '-n', ns.tech, 'link', 'set', dev.techEnd, 'up']);
    run(['ip', '-n', ns.tech, 'route', 'add', 'default', 'via', `10.${k}.2.1`]);
    run(['ip', 'netns', 'exec', ns.server, 'sysctl', '-qw', 'net.ipv4.ip_forward=1']);

    impairer = await startImpairer(ns.server, dev.tunClient, dev.tunServer);
    run(['ip', '-n', ns.server, 'link', 'set', dev.tunClient, 'netns', ns.client]);
    run(['ip', '-n', ns.client, 'addr', 'add', `10.${k}.1.2`, 'peer', `10.${k}.1.1`, 'dev', dev.tunClient]);
    run(['ip', '-n', ns.client, 'link', 'set', dev.tunClient, 'up']);
    run(['ip', '-n', ns.client, 'route', 'add', 'default', 'dev', dev.tunClient]);
    run(['ip', '-n', ns.server, 'addr', 'add', `10.${k}.1.1`, 'peer', `10.${k}.1.2`, 'dev', dev.tunServer]);
    run(['ip', '-n', ns.server, 'link', 'set', dev.tunServer, 'up']);
  } catch (e) {
    cleanup();
    throw e;
  }

  /** A small program that runs `bin` inside namespace `n` (for tools that take an executable path). */
  const wrap = (n, bin) => {
    const file = path.join(tmp, `${n}-${path.basename(bin)}.sh`);
    fs.writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${n} ${bin} "$@"\n`, { mode: 0o755 });
    return file;
  };

  return {
    ns,
    serverHost: `10.${k}.0.2`,
    clientAddr: `10.${k}.1.2`,
    techAddr: `10.${k}.2.2`,
    impairer,
    wrap,
    /**
     * Debian's Chromium inside namespace n. Host candidates are given as addresses, not mDNS names,
     * and the pages may reach the server's private test address without the local-network prompt.
     */
    launchBrowser: (n, extraArgs = []) => chromium.launch({
      executablePath: wrap(n, CHROMIUM),
      headless: true,
      args: [...CHROMIUM_ARGS, '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests', ...extraArgs],
      timeout: 60000,
    }),
    cleanup,
  };
}

// The impairer, driven line by line: every command gets one line back.
async function startImpairer(n, tunA, tunB) {
  const proc = spawn('ip', ['netns', 'exec', n, impairerBin(), tunA, tunB, String(process.pid)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const next = () => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('impairer did not answer; ' + stderr)), 10000);
    waiting.push((l) => { clearTimeout(timer); resolve(l); });
  });
  const ready = await next();
  if (ready !== 'ready') throw new Error('impairer failed to start: ' + ready + ' ' + stderr);
  const command = async (line) => {
    const answer = next();
    proc.stdin.write(line + '\n');
    const got = await answer;
    if (got.startsWith('error')) throw new Error('impairer refused "' + line + '"');
    return got;
  };
  return {
    delay: (ms) => command(`delay ${ms}`),
    loss: (p) => command(`loss ${p}`),
    block: () => command('block'),
    blockUdp: () => command('block-udp'),
    pass: () => command('pass'),
    async stats() {
      const [, ab, abDrop, ba, baDrop] = (await command('stats')).split(' ').map(Number);
      return { fromClient: ab, fromClientDropped: abDrop, toClient: ba, toClientDropped: baDrop };
    },
    kill: () => {
      try { proc.kill('SIGKILL'); } catch { /* gone */ }
    },
  };
}
