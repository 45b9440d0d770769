// Takes the console screenshots in this folder: sign-in, the waiting line, and a live session with
// the client's shared screen and the chat. A client room in a second page stands in for the
// client's application.
//
//   node docs/console/shoot.mjs        (needs a built brivana-server, as the tests do)
/* global makeRoom, micTrack, room -- defined by the test page fixtures */

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, joinClient } from '../../tests/harness/server.mjs';
import { launchBrowser, serveStatic, openPage } from '../../tests/harness/browser.mjs';
import { clientRoutes, consoleDir, waitInPage } from '../../tests/pages/fixtures/pages.mjs';
import { openConsole, signIn, queueAction, videoPoint, waitPicture } from '../../tests/pages/fixtures/console-driver.mjs';

const out = path.dirname(fileURLToPath(import.meta.url));
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

// A desktop-like picture: a window with a title bar, a form and an error box.
function paintDesktop() {
  const cv = document.createElement('canvas');
  cv.width = 1280;
  cv.height = 800;
  const g = cv.getContext('2d');
  const draw = () => {
    const sky = g.createLinearGradient(0, 0, 1280, 800);
    sky.addColorStop(0, '#3b6e8f');
    sky.addColorStop(1, '#1d3b52');
    g.fillStyle = sky;
    g.fillRect(0, 0, 1280, 800);
    g.fillStyle = 'rgba(0,0,0,.35)';
    g.fillRect(0, 764, 1280, 36);
    g.fillStyle = '#fff';
    g.font = '15px sans-serif';
    g.fillText('10:42', 1220, 787);
    g.fillStyle = '#f4f4f4';
    g.fillRect(220, 120, 840, 520);
    g.fillStyle = '#dcdcdc';
    g.fillRect(220, 120, 840, 38);
    g.fillStyle = '#222';
    g.font = 'bold 16px sans-serif';
    g.fillText('Configuración de la impresora', 240, 145);
    g.font = '15px sans-serif';
    g.fillText('Impresora predeterminada', 260, 210);
    g.fillStyle = '#fff';
    g.fillRect(260, 222, 420, 34);
    g.strokeStyle = '#aaa';
    g.strokeRect(260, 222, 420, 34);
    g.fillStyle = '#222';
    g.fillText('Oficina-2º piso (sin conexión)', 272, 244);
    g.fillStyle = '#fbe3e0';
    g.fillRect(260, 290, 760, 70);
    g.fillStyle = '#8a2216';
    g.fillText('No se pudo conectar con la impresora. Revise el cable o la red.', 280, 330);
    g.fillStyle = '#2f6fc0';
    g.fillRect(860, 580, 170, 38);
    g.fillStyle = '#fff';
    g.fillText('Probar de nuevo', 885, 604);
  };
  draw();
  setInterval(draw, 200);
  return cv.captureStream(10).getVideoTracks()[0];
}

async function main() {
  const browser = await launchBrowser();
  const web = await serveStatic(clientRoutes());
  const server = await startServer({ allowOrigin: web.origin, consoleDir, company: 'Soporte Brivana' });
  try {
    const acct = await server.addTech({ name: 'Marta López' });
    const k = await openConsole(t, browser, server, { viewport: { width: 1440, height: 900 } });
    await k.fill('#user', acct.user);
    await k.screenshot({ path: path.join(out, 'sign-in.png') });

    await signIn(k, acct.user, acct.password);
    const tech = await server.techLogin(acct.user, acct.password);
    const joined = [];
    for (const name of ['Ana Pérez', 'Jorge Ramírez', 'Lucía Fernández']) {
      const s = await tech.createSession();
      joined.push(await joinClient(server, s.code, name));
    }
    await k.click('#btnCreate');
    await waitInPage(k, () => document.getElementById('queueCount').textContent === '3 esperando', undefined, { what: 'queue' });
    await k.screenshot({ path: path.join(out, 'waiting-line.png') });

    const client = joined[0];
    await queueAction(k, client.id, 'Atender');
    const c = await openPage(browser, null);
    await c.addInitScript((v) => localStorage.setItem('bv_server', v), server.url);
    await c.goto(web.url + 'client-rec.html');
    await c.evaluate(async ([sid, auth, paint]) => {
      AUTH = auth;
      makeRoom(sid, 'client');
      const desktop = (0, eval)('(' + paint + ')')();
      room.on('ctl', (m) => { if (m.t === 'rc-request') room.ctl({ t: 'rc-granted' }); });
      room.on('connected', (up) => {
        if (up) {
          room.ctl({ t: 'device', d: 'desktop', app: true, control: true });
          room.ctl({ t: 'screen', on: true });
        }
      });
      await room.setTrack('audio', await micTrack());
      await room.setTrack('video', desktop);
      room.start();
    }, [client.id, client.auth, paintDesktop.toString()]);
    await waitPicture(k);
    await waitInPage(k, () => document.getElementById('remoteAudio').srcObject, undefined, { what: 'voice' });
    await c.evaluate(() => room.api('message', { body: 'Hola, la impresora no imprime desde ayer.' }));
    await k.fill('#chatInput', 'Hola Ana, ya veo tu pantalla. Vamos a revisar la configuración.');
    await k.press('#chatInput', 'Enter');
    await c.evaluate(() => room.api('message', { body: 'Perfecto, gracias.' }));
    await waitInPage(k, () => document.querySelectorAll('#chatlog .msg').length >= 3, undefined, { what: 'chat' });
    await k.click('#btnControl');
    await waitInPage(k, () => document.getElementById('btnControl').textContent === 'Devolver control', undefined, { what: 'control' });
    await k.click('#modePoint');
    await waitInPage(k, () => /ms/.test(document.getElementById('net').textContent), undefined, { what: 'net', timeout: 20000 });
    // Wait for the picture at full size, then point at the button on it.
    // The picture's resolution ramps up with the connection's estimate; a sharper one looks better.
    await waitInPage(k, () => document.getElementById('screen').videoWidth >= 1280, undefined, { what: 'full resolution', timeout: 30000 })
      .catch(() => {});
    const p = await videoPoint(k, 945 / 1280, 599 / 800);
    await k.mouse.click(p.x, p.y);
    await k.mouse.move(p.x + 60, p.y + 80);
    await k.waitForTimeout(250);
    await k.screenshot({ path: path.join(out, 'live-session.png') });
  } finally {
    for (const fn of cleanups.reverse()) await fn();
    await browser.close();
    await web.stop();
    await server.cleanup();
  }
}

await main();
