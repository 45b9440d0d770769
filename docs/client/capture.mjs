// Takes the client screenshots in this folder from the real application under an X server:
//   DISPLAY=:99 node docs/client/capture.mjs   (with build-test built; see tests/app/app.mjs)
// A reference server runs on loopback and a technician room in Debian's Chromium plays the other side.
/* global room -- the technician page fixtures */
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../tests/harness/browser.mjs';
import { startServer } from '../../tests/harness/server.mjs';
import { consoleDir } from '../../tests/pages/fixtures/pages.mjs';
import { clickElement, mainWindow, screenshotPage } from '../../tests/app/app-screen.mjs';
import { techCallsIn } from '../../tests/app/tech-call.mjs';
import { OVERLAY_URL, launchApp, makeHome, removeHome, sleep, waitFor, xdotool } from '../../tests/app/app.mjs';

const OUT = path.dirname(fileURLToPath(import.meta.url));
const SIZES = [[460, 740], [380, 560]];

const server = await startServer({ allowOrigin: 'brivana://app', consoleDir });
const browser = await launchBrowser();
const home = await makeHome();
const app = await launchApp({ home });

async function resize(w, h) {
  const win = await mainWindow(app);
  await waitFor(async () => {
    await xdotool('windowsize', win.id, w, h);
    return (await app.eval('innerWidth + "x" + innerHeight')) === `${w}x${h}`;
  }, { what: `the window at ${w} x ${h}` });
  await sleep(300);
}

async function click(selector) {
  await clickElement(app, selector);
  await xdotool('mousemove', 0, 0);
}

async function shot(name, url) {
  await app.client(url);
  await sleep(400);
  await screenshotPage(app, url, path.join(OUT, name));
  console.log('wrote', name);
}

async function shootAll(tag, fn) {
  for (const [w, h] of SIZES) {
    await resize(w, h);
    await app.eval('window.scrollTo(0, 0); 1');
    await fn();
    await shot(`${tag}-${w}x${h}.png`);
  }
}

try {
  const acct = await server.addTech({ name: 'Luis Soto' });
  const tech = await server.techLogin(acct.user, acct.password);
  const { id, code } = await tech.createSession();

  await app.eval(`(() => {
    document.getElementById('server').value = ${JSON.stringify(server.url)};
    document.getElementById('code').value = ${JSON.stringify(code.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3'))};
    document.getElementById('name').value = 'Ana Pérez';
    document.getElementById('consent').checked = true;
    return true;
  })()`);
  await shootAll('join', async () => {});

  await click('#btnJoin');
  await waitFor(() => app.eval("room !== null && room.status === 'waiting'"), { what: 'joined' });
  const k = await techCallsIn({ app, browser, server, tech, id });
  await tech.rtc('message', id, { body: 'Hola Ana, soy Luis. ¿Puedes compartir tu pantalla?' });
  await waitFor(() => app.eval("!document.getElementById('lastBox').hidden"), { what: 'the message' });
  await app.eval("document.getElementById('msg').value = 'Claro, un momento'; document.getElementById('chatForm').requestSubmit(); 1");
  await click('#btnShare');
  await waitFor(() => app.eval('screen !== null'), { what: 'sharing' });
  await waitFor(() => app.eval("document.querySelectorAll('#chatLog .ln').length >= 2"), { what: 'chat lines' });
  await waitFor(() => app.eval('!document.querySelector(".toast")'), { what: 'no toast', timeout: 10000 }).catch(() => {});
  await shootAll('session', async () => {});

  await k.evaluate(() => room.ctl({ t: 'rc-request' }));
  await waitFor(() => app.eval("!document.getElementById('mControl').hidden"), { what: 'the consent dialog' });
  await shootAll('consent', async () => {
    await app.eval("document.querySelectorAll('.toast').forEach((t) => t.remove()); showToast('Luis Soto te envió un mensaje.'); 1");
  });

  await click('#btnCtlYes');
  await waitFor(async () => (await app.pageTargets(OVERLAY_URL)).length === 1, { what: 'the bar' });
  await waitFor(() => app.eval("document.readyState === 'complete' && !!document.querySelector('.txt')", OVERLAY_URL), { what: 'the bar page' });
  await shot('bar-380x54.png', OVERLAY_URL);
  await app.eval("setTimeout(() => document.getElementById('stop').click(), 0); 1", OVERLAY_URL);
  await waitFor(async () => (await app.pageTargets(OVERLAY_URL)).length === 0, { what: 'the bar to close' });

  await tech.end(id);
  await waitFor(() => app.eval("!document.getElementById('panelEnded').hidden"), { what: 'the end panel' });
  await app.eval("document.querySelectorAll('.toast').forEach((t) => t.remove()); document.querySelector('#stars [data-r=\"4\"]').click(); 1");
  await shootAll('ended', async () => {});
  await k.context().close();
} finally {
  await app.kill();
  await removeHome(home);
  await browser.close();
  await server.cleanup();
}
