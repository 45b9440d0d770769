// Starts the real Brivana application under the X server of the test run and
// drives it over the DevTools protocol (the testing build honours
// QTWEBENGINE_REMOTE_DEBUGGING).
import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';
import { ended, killAtExit, waitExit } from '../harness/children.mjs';
import { sleep, waitFor } from '../harness/wait.mjs';

export { sleep, waitFor };

const run = promisify(execFile);
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const APP_BIN = process.env.BRIVANA_APP_BIN || path.join(ROOT, 'build-test/src/brivana');
const TOOLS_DIR = process.env.BRIVANA_TOOLS_DIR || path.join(path.dirname(APP_BIN), '../tests/tools');
export const MAIN_URL = 'brivana://app/index.html';
export const OVERLAY_URL = 'brivana://app/overlay.html';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function makeHome() {
  return mkdtemp(path.join(os.tmpdir(), 'brivana-app-'));
}

// A killed application's web engine helpers can still be writing their caches for a moment after
// it is gone, so a folder emptied meanwhile is tried again.
export async function removeHome(home) {
  await rm(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}

export function appEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS:
      '--disable-gpu --use-fake-device-for-media-stream --disable-background-networking --disable-component-update',
    ...extra,
  };
}

// Runs one of the tests' own X tools (built beside the application).
export async function xtool(name, args = []) {
  const { stdout } = await run(path.join(TOOLS_DIR, name), args);
  return stdout.trim();
}

export async function xdotool(...args) {
  return (await run('xdotool', args.map(String))).stdout.trim();
}

export async function inputState() {
  return JSON.parse(await xtool('brivana-x-input-state'));
}

export class App {
  constructor(proc, port, home) {
    this.proc = proc;
    this.port = port;
    this.home = home;
    this.stderr = '';
    this.clients = new Map();
    proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  async targets() {
    return CDP.List({ host: '127.0.0.1', port: this.port });
  }

  async pageTargets(url) {
    return (await this.targets()).filter((t) => t.type === 'page' && t.url === url);
  }

  // A CDP client for the page showing `url` (one per target, reused).
  async client(url = MAIN_URL) {
    const target = await waitFor(async () => (await this.pageTargets(url))[0], { what: `a page at ${url}` });
    let client = this.clients.get(target.id);
    if (!client) {
      client = await CDP({ host: '127.0.0.1', port: this.port, target });
      client.on('disconnect', () => this.clients.delete(target.id));
      this.clients.set(target.id, client);
    }
    return client;
  }

  // Calls a native command through the main page's bridge and returns its result.
  invoke(command, args) {
    return this.eval(`hostBridge.invoke(${JSON.stringify(command)}${args === undefined ? '' : `, ${JSON.stringify(args)}`})`);
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  async eval(expression, url = MAIN_URL) {
    const client = await this.client(url);
    const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      // A rejection with a plain value (the bridge rejects with the error text) has no description.
      const message = ex && ex.description ? ex.description
        : ex && ex.value !== undefined ? String(ex.value) : r.exceptionDetails.text;
      const err = new Error(message);
      err.value = ex ? ex.value : undefined;
      throw err;
    }
    return r.result.value;
  }

  async waitForReady() {
    await waitFor(
      () => this.eval("document.readyState === 'complete' && typeof hostBridge === 'object'"),
      { what: 'the main page' },
    );
  }

  // The application's top-level X windows: [{id, width, height, x, y}].
  async xWindows() {
    let ids = [];
    try {
      ids = (await xdotool('search', '--pid', this.proc.pid)).split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
    const windows = [];
    for (const id of ids) {
      let info;
      try {
        info = (await run('xwininfo', ['-id', id])).stdout;
      } catch {
        continue;
      }
      if (!/Map State: IsViewable/.test(info)) continue;
      const num = (label) => Number((info.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
      const win = {
        id: Number(id),
        x: num('Absolute upper-left X'),
        y: num('Absolute upper-left Y'),
        width: num('Width'),
        height: num('Height'),
      };
      if (win.width > 1 && win.height > 1) windows.push(win);
    }
    return windows;
  }

  async xWindowBySize(width, height) {
    return (await this.xWindows()).find((w) => w.width === width && w.height === height);
  }

  async xprop(id, property) {
    return (await run('xprop', ['-id', String(id), property])).stdout;
  }

  // Asks a window to close as a window manager's close button would.
  async closeXWindow(id) {
    await xtool('brivana-x-close-window', [String(id)]);
  }

  // Quits the way a person does: by closing the main window.
  async quit() {
    const main = await this.xWindowBySize(...(await this.eval('[innerWidth, innerHeight]')));
    if (main) await this.closeXWindow(main.id);
    return this.exitedWithin(20000);
  }

  async exitedWithin(ms) {
    const timer = sleep(ms).then(() => null);
    const result = await Promise.race([this.exited, timer]);
    if (!result) throw new Error('the application did not exit');
    return result;
  }

  async kill() {
    for (const client of this.clients.values()) {
      try { await client.close(); } catch { /* already gone */ }
    }
    this.clients.clear();
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

// Starts a build of the application with the tests' environment and program arguments `args`;
// `env` adds to the environment, and a value of undefined removes a variable. Returns at once:
// the App's window helpers need no DevTools port.
export function spawnApp({ bin = APP_BIN, home, env = {}, port = null, args = [] } = {}) {
  const fullEnv = appEnv(home, env);
  for (const [name, value] of Object.entries(fullEnv)) if (value === undefined) delete fullEnv[name];
  const proc = spawn(bin, args, { env: fullEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  return new App(proc, port, home);
}

// Starts the testing build with a DevTools port and waits for its main page.
export async function launchApp({ home, env = {} } = {}) {
  const port = await freePort();
  const app = spawnApp({ home, port, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env } });
  try {
    await waitFor(async () => (await app.pageTargets(MAIN_URL)).length > 0, {
      timeout: 30000,
      what: 'the application to start',
    });
    await app.waitForReady();
  } catch (e) {
    await app.kill();
    e.message += `\n--- application stderr ---\n${app.stderr}`;
    throw e;
  }
  return app;
}

// Starts a program of the tests' own (a window manager, an xterm, an X server) in a process group of
// its own, on the current DISPLAY; stopProcess() ends the whole group. It is killed if the test
// process exits first.
export function startProcess(command, args = [], env = {}) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  // The last few kilobytes of its error output, for failure messages.
  proc.stderrText = '';
  proc.stderr.on('data', (d) => { proc.stderrText = (proc.stderrText + d).slice(-4000); });
  proc.exited = new Promise((resolve) => proc.on('exit', resolve));
  proc.on('error', () => {});
  return killAtExit(proc);
}

export async function stopProcess(proc) {
  if (!proc || ended(proc)) return;
  const signal = (name) => {
    try { process.kill(-proc.pid, name); } catch { /* already gone */ }
  };
  signal('SIGTERM');
  if (!(await waitExit(proc, 5000))) {
    signal('SIGKILL');
    await proc.exited;
  }
}

// Starts an X server of its own (Xvfb) on a free display number: { name, display, stop() } (name and
// display are the same). With `noreset`, what a client leaves behind when it dies (held keys and
// buttons, a changed keymap) stays on the server to be seen.
export async function startDisplay({ size = '1280x800x24', noreset = false } = {}) {
  let number = 140;
  while (existsSync(`/tmp/.X11-unix/X${number}`) || existsSync(`/tmp/.X${number}-lock`)) number += 1;
  const name = `:${number}`;
  const proc = startProcess('Xvfb', [name, '-screen', '0', size, '-nolisten', 'tcp', ...(noreset ? ['-noreset'] : [])]);
  await waitFor(async () => {
    try {
      await run('xdpyinfo', ['-display', name]);
      return true;
    } catch {
      return false;
    }
  }, { timeout: 20000, what: `Xvfb on ${name}` });
  return { name, display: name, stop: () => stopProcess(proc) };
}

// An Xvfb of the test's own with -noreset.
export function startPrivateXvfb() {
  return startDisplay({ noreset: true });
}

// The keysyms currently on any key of the X server (xmodmap -pke), as one string.
export async function keymapText() {
  return (await run('xmodmap', ['-pke'])).stdout;
}
