// One support session across the test network of netns.mjs: the reference server in its
// namespace, the client page in a browser in the client's namespace (behind the impairer), the
// technician's page in a browser in the technician's namespace.
/* global makeRoom, micTrack, room -- defined by the test page fixtures */

import fs from 'node:fs';
import path from 'node:path';
import { before, after } from 'node:test';
import { startServer, serverBin, newSession } from '../harness/server.mjs';
import { contentTypeOf } from '../harness/browser.mjs';
import { callUp, clientRoutes, consoleDir, repoRoot, trackRequests } from '../pages/fixtures/pages.mjs';

export { callUp };
import { makeNet } from './netns.mjs';

// The client pages' origin. Requests to it never reach a network: the browser context answers them.
export const PAGES_ORIGIN = 'http://127.0.0.1:9';

/** The network, the server in its namespace and a browser in each page's namespace. */
export async function setUpNet() {
  const stack = { net: null, server: null, clientBrowser: null, techBrowser: null };
  try {
    stack.net = await makeNet();
    const realBin = serverBin();
    process.env.BRIVANA_SERVER_BIN = stack.net.wrap(stack.net.ns.server, realBin);
    stack.server = await startServer({
      allowOrigin: PAGES_ORIGIN, consoleDir, pagesDir: path.join(repoRoot, 'pages'), persist: true, iceServers: [],
      faultControl: false,
      args: ['--host', stack.net.serverHost, '--public'],
    });
    stack.clientBrowser = await stack.net.launchBrowser(stack.net.ns.client);
    // The technician's page comes from the server over plain HTTP on a test address; let it capture
    // its microphone as the service's HTTPS pages would.
    stack.techBrowser = await stack.net.launchBrowser(stack.net.ns.tech,
      ['--unsafely-treat-insecure-origin-as-secure=' + stack.server.url]);
  } catch (e) {
    await tearDownNet(stack);
    throw e;
  }
  return stack;
}

export async function tearDownNet(stack) {
  await stack.clientBrowser?.close().catch(() => {});
  await stack.techBrowser?.close().catch(() => {});
  await stack.server?.cleanup?.();
  stack.net?.cleanup();
}

/** For one test file: setUpNet before its tests, everything gone after them. */
export function netStack() {
  const stack = {};
  before(async () => { Object.assign(stack, await setUpNet()); });
  after(async () => { await tearDownNet(stack); });
  return stack;
}

// Serves what serveStatic would for the client pages, from inside the browser context.
function pageResponse(url) {
  const { pathname } = new URL(url);
  const routes = clientRoutes();
  const fixed = routes[pathname];
  if (typeof fixed === 'string') return { status: 200, contentType: contentTypeOf(pathname), body: fixed };
  const file = pathname.startsWith('/fixture/')
    ? path.join(consoleDir, path.basename(pathname))
    : path.join(repoRoot, 'pages', path.basename(pathname));
  if (!fs.existsSync(file)) return { status: 404, body: 'not found' };
  return { status: 200, contentType: contentTypeOf(file), body: fs.readFileSync(file) };
}

function collectConsole(page) {
  page.consoleMessages = [];
  page.on('console', (m) => page.consoleMessages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleMessages.push(`pageerror: ${e.message}`));
}

/** A fresh session with both pages open and their rooms made (not started); t: a test, or a function that takes clean-ups. */
export async function openSession(t, stack) {
  const onEnd = typeof t === 'function' ? t : (fn) => t.after(fn);
  const s = await newSession(stack.server);
  const cctx = await stack.clientBrowser.newContext();
  onEnd(() => cctx.close().catch(() => {}));
  await cctx.route(PAGES_ORIGIN + '/**', (route) => route.fulfill(pageResponse(route.request().url())));
  const client = await cctx.newPage();
  collectConsole(client);
  await client.addInitScript((v) => localStorage.setItem('bv_server', v), stack.server.url);
  const clientReqs = trackRequests(client);
  await client.goto(PAGES_ORIGIN + '/client-rec.html', { timeout: 90000 });
  await client.evaluate(([sid, auth]) => { AUTH = auth; makeRoom(sid, 'client'); }, [s.id, s.client.auth]);

  const tctx = await stack.techBrowser.newContext();
  onEnd(() => tctx.close().catch(() => {}));
  await tctx.addCookies([{ name: 'bv_tech', value: s.tech.cookieValue, url: stack.server.url, httpOnly: true, sameSite: 'Strict' }]);
  const tech = await tctx.newPage();
  collectConsole(tech);
  const techReqs = trackRequests(tech);
  await tech.goto(stack.server.url + '/console/tech.html#' + encodeURIComponent(s.tech.csrf), { timeout: 90000 });
  await tech.evaluate((sid) => makeRoom(sid, 'tech'), s.id);
  return { s, client, tech, clientReqs, techReqs };
}

/** Starts both rooms (the technician's first, then the client's), each with a microphone track. */
export async function startRooms({ client, tech }) {
  for (const page of [tech, client]) {
    await page.evaluate(async () => {
      await room.setTrack('audio', await micTrack());
      room.start();
    });
  }
}
