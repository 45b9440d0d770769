// scripts/run.sh with a build that points at a support server on this machine: it starts the
// reference server there with a technician account whose password it prints once, prints the
// console's address and starts Brivana; closing Brivana stops the server it started.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, stat, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { APP_BIN, ROOT, appEnv, freePort, waitFor, xdotool } from '../app/app.mjs';
import { request, serverBin } from '../harness/server.mjs';

const run = promisify(execFile);
const TOOLS_DIR = process.env.BRIVANA_TOOLS_DIR || path.join(path.dirname(APP_BIN), '../tests/tools');

let home;
let build;
let port;

before(async () => {
  assert.ok(process.env.DISPLAY, 'these tests need an X display');
  home = await mkdtemp(path.join(os.tmpdir(), 'brivana-run-'));
  // A build folder as the command sees one: the two programs and a cache naming the server.
  build = path.join(home, 'build');
  port = await freePort();
  await mkdir(path.join(build, 'src'), { recursive: true });
  await mkdir(path.join(build, 'server'), { recursive: true });
  await symlink(APP_BIN, path.join(build, 'src/brivana'));
  await symlink(serverBin(), path.join(build, 'server/brivana-server'));
  await writeFile(path.join(build, 'CMakeCache.txt'),
    `BRIVANA_DEFAULT_SERVER:STRING=http://127.0.0.1:${port}\n`);
});

after(async () => {
  if (home) await rm(home, { recursive: true, force: true });
});

// Starts the command; resolves once it has printed its summary, with the lines it printed.
async function startRun(args = []) {
  const env = appEnv(home, { BRIVANA_BUILD_DIR: build, BRIVANA_SKIP_SETUP: '1' });
  delete env.XDG_DATA_HOME;  // the command's own default: ~/.local/share
  const proc = spawn(path.join(ROOT, 'scripts/run.sh'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = [];
  const summary = new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      lines.push(line);
      if (/^Technician account:/.test(line)) resolve();
    });
    exited.then(({ code }) => reject(new Error(`run.sh ended (${code}) before its summary:\n${lines.join('\n')}\n${stderr}`)));
  });
  await summary;
  return { proc, lines, exited, text: () => lines.join('\n') };
}

const serverUrl = () => `http://127.0.0.1:${port}`;

async function signIn(user, password) {
  const r = await request(serverUrl(), 'POST', '/api/tech.php', { action: 'login', user, password }, { 'X-Brivana': '1' });
  return r.status;
}

async function serverAnswers() {
  try {
    await request(serverUrl(), 'GET', '/api/ice.php?id=0', undefined, { 'X-Brivana': '1' }, { timeoutMs: 2000 });
    return true;
  } catch {
    return false;
  }
}

// Brivana's main window, once the command has started it, and the application's process.
async function appWindow(runProc) {
  return waitFor(async () => {
    const { stdout } = await run('ps', ['-o', 'pid=', '--ppid', String(runProc.pid)]);
    for (const pid of stdout.split(/\s+/).filter(Boolean)) {
      let ids = '';
      try {
        ids = await xdotool('search', '--onlyvisible', '--pid', pid);
      } catch {
        continue;
      }
      const id = ids.split(/\s+/).find(Boolean);
      if (id) return { id, pid: Number(pid) };
    }
    return null;
  }, { timeout: 60000, what: "Brivana's window" });
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the run command serves a console account, starts Brivana and stops its server with it', async () => {
  const first = await startRun();
  const dataDir = path.join(home, '.local/share/brivana-server');
  let password;
  try {
    assert.match(first.text(), new RegExp(`Technician console:\\s+http://127\\.0\\.0\\.1:${port}/console/`));
    password = /user "tecnico", password "([^"]+)"/.exec(first.text())?.[1];
    assert.ok(password && password.length >= 16, `a random password is printed:\n${first.text()}`);
    assert.equal(await signIn('tecnico', password), 200);
    assert.equal(await signIn('tecnico', `${password}x`), 401);
    assert.equal((await stat(path.join(dataDir, 'brivana.db'))).isFile(), true);
    assert.equal((await stat(dataDir)).mode & 0o777, 0o700);

    // Closing Brivana's window, as a person does, ends the command and the server.
    await run(path.join(TOOLS_DIR, 'brivana-x-close-window'), [(await appWindow(first.proc)).id]);
    assert.deepEqual(await first.exited, { code: 0, signal: null });
    assert.equal(await serverAnswers(), false);
  } finally {
    first.proc.kill('SIGTERM');
  }

  // The account stays with its password; the password is not shown again.
  const second = await startRun();
  try {
    assert.doesNotMatch(second.text(), /password "/);
    assert.equal(await signIn('tecnico', password), 200);
    // Stopping the command stops Brivana with it: once the command has ended, the application
    // has too, and nothing is left writing to the person's folders.
    const app = await appWindow(second.proc);
    second.proc.kill('SIGTERM');
    assert.notEqual((await second.exited).code, 0);
    assert.equal(running(app.pid), false, 'Brivana still runs after the command ended');
    await waitFor(async () => !(await serverAnswers()), { timeout: 10000, what: 'the server to stop' });
  } finally {
    second.proc.kill('SIGTERM');
  }

  // --new-password replaces it.
  const third = await startRun(['--new-password']);
  try {
    const fresh = /password "([^"]+)"/.exec(third.text())?.[1];
    assert.ok(fresh && fresh !== password);
    assert.equal(await signIn('tecnico', fresh), 200);
    assert.equal(await signIn('tecnico', password), 401);
  } finally {
    third.proc.kill('SIGTERM');
    await third.exited;
  }
  await waitFor(async () => !(await serverAnswers()), { timeout: 10000, what: 'the server to stop' });
});
