// Text typed with rc_apply "text" records arrives exactly in real programs: a GTK 3 entry
// (zenity --entry), xterm reading a line, and a text field of Brivana's own page while the
// technician types into it. Each text several times in a row on one X server, after a clean
// start and after a previous Brivana was killed while it had keycodes borrowed. On an Xvfb of
// the test's own with -noreset, so a dead Brivana's keymap changes stay behind.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { keymapText, launchApp, makeHome, removeHome, startPrivateXvfb, waitFor, xdotool } from './app.mjs';

const TEXTS = {
  spanish: '¿Qué tal, señor? Ñandú €5 — «ok» ¡sí!',
  // More distinct letters outside the US layout than there are spare keycodes.
  greekCyrillic: 'Καλημέρα σας, φίλε ξένε! Ψυχή; Здравствуйте, мир щедрый: жёлтый цыплёнок',
  cjkEmoji: '漢字かな交じり文 😀👍 done',
};
const ROUNDS = 3;

describe('exact typing into real programs', () => {
  let xvfb;
  let home;
  let app;
  let tmp;

  const invoke = (command, args) => app.invoke(command, args);
  const type = (text) => invoke('rc_apply', { events: [{ t: 'text', text }, { t: 'key', k: 'Enter' }] });

  // Waits for a window of the process to be mapped and gives it the keyboard focus.
  async function focusWindowOf(pid) {
    const id = await waitFor(async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--pid', pid)).split(/\s+/).filter(Boolean).pop();
      } catch {
        return null;
      }
    }, { timeout: 20000, what: `a window of process ${pid}` });
    await xdotool('mousemove', 5, 795);
    await xdotool('windowfocus', '--sync', id);
    return id;
  }

  function runProgram(command, args, env = {}) {
    const proc = spawn(command, args, { env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    const done = new Promise((resolve) => proc.on('exit', (code) => resolve({ code, out })));
    return { proc, done };
  }

  async function typeIntoZenity(text) {
    const { proc, done } = runProgram('zenity', ['--entry', '--title=typing', '--text=type']);
    try {
      await focusWindowOf(proc.pid);
      await type(text);
      const { out } = await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error('zenity did not finish')), 20000))]);
      return out.replace(/\n$/, '');
    } finally {
      proc.kill();
    }
  }

  async function typeIntoXterm(text) {
    const file = path.join(tmp, `line-${Date.now()}`);
    const { proc, done } = runProgram('xterm', ['-u8', '-geometry', '80x5+0+0', '-e', 'sh', '-c', `IFS= read -r line && printf %s "$line" > '${file}'`]);
    try {
      await focusWindowOf(proc.pid);
      // The shell must be reading before the text goes out.
      await new Promise((r) => setTimeout(r, 500));
      await type(text);
      await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error('xterm did not finish')), 20000))]);
      return await readFile(file, 'utf8');
    } finally {
      proc.kill();
    }
  }

  async function typeIntoOwnPage(text) {
    await app.eval(`(() => {
      let f = document.getElementById('typing-probe');
      if (!f) { f = document.createElement('input'); f.id = 'typing-probe'; document.body.prepend(f); }
      f.value = ''; f.hidden = false; f.focus(); return true; })()`);
    const main = await waitFor(async () => (await app.xWindows()).find((w) => w.width > 300 && w.height > 500), { what: 'the main window' });
    await xdotool('windowfocus', '--sync', main.id);
    await invoke('rc_apply', { events: [{ t: 'text', text }] });
    const want = [...withoutWide(text)].length;
    return waitFor(async () => {
      const v = await app.eval("document.getElementById('typing-probe').value");
      return [...v].length >= want ? v : null;
    }, { timeout: 20000, what: 'the text in the page field' }).catch(() => app.eval("document.getElementById('typing-probe').value"));
  }

  // Qt WebEngine cuts a key event's character to 16 bits, so characters past U+FFFF (the emoji)
  // cannot reach Brivana's own pages by key events: the backend skips them there (and counts
  // them) rather than let a different character arrive. Everything else arrives exactly.
  const withoutWide = (text) => [...text].filter((c) => c.codePointAt(0) <= 0xffff).join('');
  const receivers = [
    ['a GTK 3 entry', typeIntoZenity, (t) => t],
    ['xterm', typeIntoXterm, (t) => t],
    ["Brivana's own page", typeIntoOwnPage, withoutWide],
  ];

  async function typeEverywhere(label) {
    for (const [receiver, typeInto, expected] of receivers) {
      for (const [name, text] of Object.entries(TEXTS)) {
        for (let round = 1; round <= ROUNDS; round++) {
          assert.equal(await typeInto(text), expected(text), `${label}: ${name} into ${receiver}, round ${round}`);
        }
      }
    }
  }

  before(async () => {
    xvfb = await startPrivateXvfb();
    process.env.DISPLAY = xvfb.display;
    home = await makeHome();
    tmp = await mkdtemp(path.join(os.tmpdir(), 'brivana-typing-'));
  });

  after(async () => {
    if (app) await app.kill();
    if (xvfb) await xvfb.stop();
    if (home) await removeHome(home);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  test('the Greek and Cyrillic text needs more keycodes than there are spare ones', () => {
    const outside = new Set([...TEXTS.greekCyrillic].filter((c) => c.codePointAt(0) > 0x7f));
    assert.ok(outside.size > 19, `${outside.size} distinct letters`);
  });

  test('after a clean start', async () => {
    app = await launchApp({ home });
    try {
      await invoke('rc_start');
      await typeEverywhere('clean start');
      await invoke('rc_stop');
    } finally {
      await app.kill();
      app = null;
    }
  });

  test('after a previous Brivana was killed while it had keycodes borrowed', async () => {
    // Control off (so no guardian), keycodes still borrowed, then SIGKILL.
    const previous = await launchApp({ home });
    try {
      await previous.eval("hostBridge.invoke('rc_start')");
      await previous.eval(`hostBridge.invoke('rc_apply', { events: [{ t: 'move', x: 1270, y: 790 }, { t: 'text', text: ${JSON.stringify(TEXTS.greekCyrillic.slice(0, 30))} }] })`);
      await waitFor(async () => /\bU03BB\b|lamda|lambda/.test(await keymapText()), { what: 'borrowed keycodes' });
      // Control off, so no guardian runs; the keycodes stay borrowed.
      await previous.eval("hostBridge.invoke('rc_stop')");
    } finally {
      previous.proc.kill('SIGKILL');
      await previous.exitedWithin(5000);
    }
    assert.match(await keymapText(), /\bU03BB\b|lamda|lambda/, 'the killed Brivana left its keycodes borrowed');

    app = await launchApp({ home });
    await invoke('rc_start');
    await typeEverywhere('after a killed Brivana');
    await invoke('rc_stop');
  });
});
