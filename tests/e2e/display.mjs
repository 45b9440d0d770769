// A private X display for the end-to-end run: Xvfb on a free display number with Debian's openbox
// as the window manager, so that "always on top", focus on click and window placement behave as
// on a desktop. Both are stopped by stop(), and killed if the test process exits first.
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { killAtExit, stopChild } from '../harness/children.mjs';
import { waitFor } from '../harness/wait.mjs';

const run = promisify(execFile);
function freeDisplayNumber() {
  for (let n = 140; n < 200; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display number');
}

// Starts Xvfb (width x height, 24 bits) and openbox; returns {display, width, height, env, stop}.
export async function startDisplay({ width = 1280, height = 800 } = {}) {
  const display = `:${freeDisplayNumber()}`;
  const env = { ...process.env, DISPLAY: display };
  // -noreset: the server keeps its state when a client goes, as a desktop session does.
  const xvfb = killAtExit(spawn('Xvfb', [display, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: 'ignore',
  }));
  await waitFor(async () => {
    await run('xdpyinfo', ['-display', display]);
    return true;
  }, { timeout: 20000, what: `Xvfb on ${display}` });
  const wm = killAtExit(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' }));
  // openbox announces itself on the root window once it manages the screen.
  await waitFor(async () => {
    const { stdout } = await run('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK']);
    return /window id/.test(stdout);
  }, { timeout: 20000, what: 'openbox' });
  return {
    display,
    width,
    height,
    env,
    async stop() {
      await stopChild(wm);
      await stopChild(xvfb);
    },
  };
}
