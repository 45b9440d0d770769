// Starting the programs the application benchmarks measure, and reading their memory.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import {
  ROOT, freePort, makeHome, removeHome, spawnApp, waitFor,
} from '../../tests/app/app.mjs';

export const BUILD = process.env.BRIVANA_BUILD_DIR || path.join(ROOT, 'build-test');
export const APP_BIN = process.env.BRIVANA_APP_BIN || path.join(BUILD, 'src/brivana');
export const BRIDGE_HOST_BIN = path.join(BUILD, 'bench/app/brivana-bench-bridge-host');
export const FLOOR_BIN = path.join(BUILD, 'bench/app/brivana-bench-floor-window');
export const PAGE_SERVE_BIN = path.join(BUILD, 'bench/app/brivana-bench-page-serve');
export const APP_URL = 'brivana://app/index.html';
export const FLOOR_URL = 'bench://app/index.html';

export function requireDisplay() {
  if (!process.env.DISPLAY) {
    console.error('These benchmarks need an X display (for example Xvfb :95 and DISPLAY=:95).');
    process.exit(2);
  }
}

// Starts `bin` with a fresh home and a DevTools port; `startedAt` is the wall-clock time of the
// spawn in milliseconds, comparable with a page's performance.timeOrigin.
// With `ready`, also waits until that expression holds in the page.
export async function start(bin, url, { timeout = 60000, ready = null } = {}) {
  const home = await makeHome();
  const port = await freePort();
  const startedAt = performance.timeOrigin + performance.now();
  const app = spawnApp({ bin, home, port, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
  const stop = async () => {
    await app.kill();
    await removeHome(home);
  };
  try {
    await waitFor(async () => {
      try {
        return (await app.pageTargets(url)).length > 0;
      } catch {
        return false;  // the DevTools port is not up yet
      }
    }, { timeout, interval: 5, what: `${path.basename(bin)} to show ${url}` });
    if (ready) await waitFor(() => app.eval(ready, url), { timeout, what: `${url} to be ready` });
  } catch (e) {
    await stop();
    e.message += `\n${app.stderr}`;
    throw e;
  }
  return { app, url, startedAt, stop, eval: (expression) => app.eval(expression, url) };
}

// When the page's navigation began (wall clock, ms) and how long after that its load event had
// finished.
export const LOADED_AT = `new Promise((resolve) => {
  const done = () => setTimeout(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    resolve({ origin: performance.timeOrigin, loadMs: nav.loadEventEnd });
  }, 0);
  if (document.readyState === 'complete') done(); else addEventListener('load', done);
})`;

// The process and all its descendants.
export async function processTree(rootPid) {
  const children = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = await readFile(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    // The command name may hold blanks and parentheses; the fields after its last ')' do not.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const tree = [];
  const todo = [rootPid];
  while (todo.length) {
    const pid = todo.pop();
    tree.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return tree;
}

// Memory of the whole process tree, in kB: proportional set size (shared pages divided among the
// processes that map them, on this machine's other programs too), unique set size (pages of
// these processes alone), and the number of processes.
export async function pssOfTree(rootPid) {
  let kb = 0;
  let ussKb = 0;
  let count = 0;
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  for (const pid of await processTree(rootPid)) {
    try {
      const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      kb += field(rollup, 'Pss');
      ussKb += field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty');
      count += 1;
    } catch {
      // gone meanwhile
    }
  }
  return { kb, ussKb, count };
}

export const PAGE_LOADED = "document.readyState === 'complete'";
export const BRIDGE_READY = "document.readyState === 'complete' && typeof hostBridge === 'object'";

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

export function median(values) {
  return percentile([...values].sort((a, b) => a - b), 0.5);
}

export function verdict(ok) {
  return ok ? 'met' : 'MISSED';
}
