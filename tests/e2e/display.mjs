// A private X display for the end-to-end run: an Xvfb of its own with Debian's openbox as the
// window manager, so that "always on top", focus on click and window placement behave as on a
// desktop. Both are stopped by stop(), and killed if the test process exits first.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDisplay as startXvfb, startProcess, stopProcess, waitFor } from '../app/app.mjs';

const run = promisify(execFile);

// Starts Xvfb (width x height, 24 bits) and openbox; returns {display, width, height, env, stop}.
export async function startDisplay({ width = 1280, height = 800 } = {}) {
  // noreset: the server keeps its state when a client goes, as a desktop session does.
  const xvfb = await startXvfb({ size: `${width}x${height}x24`, noreset: true });
  const { display } = xvfb;
  const wm = startProcess('openbox', ['--sm-disable'], { DISPLAY: display });
  // openbox announces itself on the root window once it manages the screen.
  await waitFor(async () => {
    const { stdout } = await run('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK']);
    return /window id/.test(stdout);
  }, { timeout: 20000, what: 'openbox' });
  return {
    display,
    width,
    height,
    env: { ...process.env, DISPLAY: display },
    async stop() {
      await stopProcess(wm);
      await xvfb.stop();
    },
  };
}
