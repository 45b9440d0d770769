// The control bar under real window managers from Debian: above an active full-screen window of
// another program, on every workspace, in no task list, and "Detener" still takes a real click.
// Each manager runs on an X server of its own, so the other suites keep a screen without one.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  OVERLAY_URL, launchApp, makeHome, removeHome, sleep, startDisplay, startProcess, stopProcess, waitFor, xdotool,
} from './app.mjs';

const run = promisify(execFile);
const BAR = { width: 380, height: 54 };

const MANAGERS = [
  { name: 'Openbox', command: ['openbox'] },
  { name: 'Xfwm4', command: ['dbus-run-session', '--', 'xfwm4', '--compositor=off'] },
  { name: 'Mutter', command: ['dbus-run-session', '--', 'mutter', '--x11', '--replace'] },
];

async function rootProperty(name) {
  return (await run('xprop', ['-root', name])).stdout;
}

// Window ids listed in a root property such as _NET_CLIENT_LIST_STACKING, bottom first.
async function rootWindowList(name) {
  const text = await rootProperty(name);
  return (text.split('#')[1] || '').split(',').map((s) => Number.parseInt(s.trim(), 16)).filter(Number.isFinite);
}

// The X server's own stacking order of the root's children, top first.
async function rootStack() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  return stdout.split('\n').map((line) => line.match(/^\s+(0x[0-9a-f]+)/)).filter(Boolean)
    .map((m) => Number.parseInt(m[1], 16));
}

// The root's child that holds `id` (the manager's frame, or the window itself).
async function topLevelOf(id) {
  let current = id;
  for (;;) {
    const { stdout } = await run('xwininfo', ['-id', String(current), '-tree']);
    const root = Number.parseInt(stdout.match(/Root window id: (0x[0-9a-f]+)/)[1], 16);
    const parent = Number.parseInt(stdout.match(/Parent window id: (0x[0-9a-f]+)/)[1], 16);
    if (parent === root) return current;
    current = parent;
  }
}

async function mapped(id) {
  return /Map State: IsViewable/.test((await run('xwininfo', ['-id', String(id)])).stdout);
}

async function activeWindow() {
  return Number.parseInt((await rootProperty('_NET_ACTIVE_WINDOW')).match(/(0x[0-9a-f]+)/)[1], 16);
}

// Starts `xterm -fullscreen` titled `title` and waits until the manager shows it full screen and active.
async function fullScreenXterm(title) {
  const proc = startProcess('xterm', ['-fullscreen', '-title', title]);
  const id = await waitFor(async () => {
    const found = await xdotool('search', '--name', `^${title}$`).catch(() => '');
    return found ? Number(found.split(/\s+/)[0]) : null;
  }, { what: `the ${title} window` });
  await activate(id);
  await waitFor(async () => /_NET_WM_STATE_FULLSCREEN/.test((await run('xprop', ['-id', String(id), '_NET_WM_STATE'])).stdout),
    { what: `${title} full screen` });
  return { proc, id };
}

async function activate(id) {
  await waitFor(async () => {
    await run('wmctrl', ['-i', '-a', `0x${id.toString(16)}`]);
    await sleep(100);
    return (await activeWindow()) === id;
  }, { what: `window ${id} active` });
}

// Starts the window manager on the current display and waits until it manages the screen. A
// manager that ends before that is started once more (seen once in a full run: Openbox ending with
// status 1 and no word on its error output); what it printed stays in the failure message.
async function startManager(wm) {
  let earlier = '';
  for (let attempt = 1; ; attempt += 1) {
    const proc = startProcess(wm.command[0], wm.command.slice(1), { NO_AT_BRIDGE: '1' });
    try {
      const state = await waitFor(async () => {
        if (proc.exitCode !== null || proc.signalCode !== null) return 'ended';
        const { stdout } = await run('wmctrl', ['-m']).catch(() => ({ stdout: '' }));
        return stdout.includes(`Name: ${wm.name}`) && 'managing';
      }, { timeout: 60000, what: `${wm.name} to manage the screen` });
      if (state === 'managing') return proc;
      throw new Error(`${wm.name} ended before it managed the screen`);
    } catch (e) {
      await stopProcess(proc);
      earlier += `\n--- ${wm.name}, attempt ${attempt} (exit ${proc.exitCode ?? proc.signalCode}) ---\n${proc.stderrText}`;
      if (attempt === 2) {
        e.message += earlier;
        throw e;
      }
    }
  }
}

for (const wm of MANAGERS) {
  describe(`the control bar under ${wm.name}`, () => {
    let display;
    let manager;
    let home;
    let app;
    let bar;
    const terms = [];
    const others = [];

    const invoke = (command) => app.invoke(command);
    const stoppedEvents = () => app.eval('window.__stopped.length');

    // In the X server's stacking order, the bar (or whatever holds it) is above the frame of `id`.
    async function barOnTopOf(id) {
      const stack = await rootStack();
      const barIndex = stack.indexOf(await topLevelOf(bar.id));
      return barIndex >= 0 && barIndex < stack.indexOf(await topLevelOf(id));
    }

    before(async () => {
      display = await startDisplay();
      process.env.DISPLAY = display.name;
      manager = await startManager(wm);
      home = await makeHome();
      app = await launchApp({ home });
      await app.eval("window.__stopped = []; hostBridge.listen('rc-stopped', (e) => __stopped.push(e)).then(() => true)");
      terms.push(await fullScreenXterm('brivana-fs-1'));
      await invoke('rc_start');
      bar = await waitFor(() => app.xWindowBySize(BAR.width, BAR.height), { what: 'the control bar' });
      await waitFor(() => app.eval("document.readyState === 'complete'", OVERLAY_URL), { what: 'the bar page' });
    });

    after(async () => {
      if (app) await app.kill();
      for (const t of terms) await stopProcess(t.proc);
      for (const p of others) await stopProcess(p);
      await stopProcess(manager);
      await display?.stop();
      if (home) await removeHome(home);
    });

    test('above an active full-screen window, also one activated or made after the bar', async () => {
      const [first] = terms;
      await waitFor(() => barOnTopOf(first.id), { what: 'the bar above the full-screen xterm' });
      assert.equal(await activeWindow(), first.id, 'the bar took no activation');

      await activate((await app.xWindowBySize(...(await app.eval('[innerWidth, innerHeight]')))).id);
      await activate(first.id);
      const second = await fullScreenXterm('brivana-fs-2');
      terms.push(second);
      // The manager publishes the new full-screen window on top of everything it manages ...
      const stacking = await rootWindowList('_NET_CLIENT_LIST_STACKING');
      assert.equal(stacking.at(-1), second.id, 'the manager stacks the new full-screen window on top');
      // ... and the bar is still above it on the screen.
      await waitFor(() => barOnTopOf(second.id), { what: 'the bar above the second full-screen xterm' });
    });

    test('in no task list or pager: absent from the client lists, unlike the main window', async () => {
      const clients = await rootWindowList('_NET_CLIENT_LIST');
      const stacking = await rootWindowList('_NET_CLIENT_LIST_STACKING');
      const main = await app.xWindowBySize(...(await app.eval('[innerWidth, innerHeight]')));
      assert.ok(clients.includes(main.id), 'the main window is listed');
      assert.ok(!clients.includes(bar.id) && !stacking.includes(bar.id), 'the bar is not listed');
    });

    test('stays mapped and on top after a switch to another workspace and back', async () => {
      for (const desktop of [1, 0]) {
        await run('wmctrl', ['-s', String(desktop)]);
        await waitFor(async () => (await rootProperty('_NET_CURRENT_DESKTOP')).trim().endsWith(`= ${desktop}`),
          { what: `workspace ${desktop}` });
        assert.ok(await mapped(bar.id), `the bar is mapped on workspace ${desktop}`);
      }
      await waitFor(() => barOnTopOf(terms.at(-1).id), { what: 'the bar above the full-screen xterm' });
    });

    test('comes back on top of a window that no manager stacks (an override-redirect xterm over it)', async () => {
      const cover = startProcess('xterm', ['-geometry', `80x10+${bar.x}+${bar.y}`,
        '-xrm', 'XTerm*overrideRedirect: true']);
      others.push(cover);
      // Its shell window carries no name: find it by where it was put.
      const id = await waitFor(async () => {
        const { stdout } = await run('xwininfo', ['-root', '-children']);
        const line = stdout.split('\n').find((l) => l.includes(`+${bar.x}+${bar.y} `) && !l.includes(`${BAR.width}x${BAR.height}+`));
        const found = line && Number.parseInt(line.trim().split(/\s/)[0], 16);
        return found && (await mapped(found)) ? found : null;
      }, { what: 'the covering xterm' });
      await waitFor(() => barOnTopOf(id), { what: 'the bar above the covering xterm' });
      await stopProcess(cover);
    });

    test('stays below a screen locker: an override-redirect window over the whole screen', async () => {
      // 400 by 200 characters is larger than the screen.
      const locker = startProcess('xterm', ['-geometry', '400x200+0+0', '-xrm', 'XTerm*overrideRedirect: true']);
      others.push(locker);
      const id = await waitFor(async () => {
        const { stdout } = await run('xwininfo', ['-root', '-children']);
        const line = stdout.split('\n').find((l) => / \d{4,}x\d{4,}\+0\+0 /.test(l));
        const found = line && Number.parseInt(line.trim().split(/\s/)[0], 16);
        return found && (await mapped(found)) ? found : null;
      }, { what: 'the locker window' });
      // Give a re-raise, which would follow within milliseconds, ample time.
      await sleep(1000);
      const stack = await rootStack();
      assert.ok(stack.indexOf(id) < stack.indexOf(bar.id), 'the locker stays above the bar');
      await stopProcess(locker);
      await waitFor(() => barOnTopOf(terms.at(-1).id), { what: 'the bar above the full-screen xterm' });
    });

    test('takes no keyboard focus when clicked, and "Detener" takes a real click over a full-screen window', async () => {
      const top = terms.at(-1);
      await activate(top.id);
      await waitFor(() => barOnTopOf(top.id), { what: 'the bar above the full-screen xterm' });
      const boxes = await app.eval(`(() => {
        const box = (el) => { const r = el.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; };
        return { text: box(document.querySelector('.txt')), stop: box(document.getElementById('stop')) };
      })()`, OVERLAY_URL);
      const clickAt = async ([x, y]) => {
        await xdotool('mousemove', Math.round(bar.x + x), Math.round(bar.y + y));
        await xdotool('click', 1);
      };

      await clickAt(boxes.text);
      await sleep(300);
      const focus = Number(await xdotool('getwindowfocus'));
      assert.equal(await topLevelOf(focus), await topLevelOf(top.id), 'the keyboard focus stays with the xterm');
      assert.equal(await activeWindow(), top.id);
      assert.equal(await stoppedEvents(), 0);

      await clickAt(boxes.stop);
      await waitFor(async () => (await stoppedEvents()) === 1, { what: 'rc-stopped after the click' });
      await waitFor(async () => !(await app.xWindowBySize(BAR.width, BAR.height)), { what: 'the bar to go' });
    });
  });
}

