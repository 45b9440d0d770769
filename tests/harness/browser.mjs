// Debian's Chromium driven by playwright-core, a tiny static server for the project's pages,
// and a stand-in for the native page bridge.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from './server.mjs';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

const browsers = new Set();
process.on('exit', () => {
  for (const b of browsers) {
    try { b.process?.()?.kill('SIGKILL'); } catch { /* gone */ }
  }
});

/** Headless Chromium with fake media devices. Close it in an after hook. */
export async function launchBrowser(opts = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.BRIVANA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...(opts.args ?? [])],
    timeout: 60000,
  });
  browsers.add(browser);
  browser.on('disconnected', () => browsers.delete(browser));
  return browser;
}

export const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.htm': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

export function contentTypeOf(file) {
  return CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
}

function sendFile(res, file) {
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': contentTypeOf(file), 'Cache-Control': 'no-store' });
    res.end(data);
  });
}

function inside(root, rel) {
  const full = path.resolve(root, '.' + path.posix.normalize('/' + rel));
  return full === root || full.startsWith(root + path.sep) ? full : null;
}

/**
 * Serves the project's pages/ at "/" plus extra routes on 127.0.0.1 with a free port.
 * routes: {'/fixture/': '/some/dir', '/t.html': '<html>…</html>'} — a key ending in "/" maps a
 * folder, any other key serves the string (content type from the key's extension), or
 * {body, type} for an explicit content type. Routes win over pages/.
 */
export async function serveStatic(routes = {}, { pagesDir = path.join(repoRoot, 'pages') } = {}) {
  const entries = Object.entries(routes).sort((a, b) => b[0].length - a[0].length);
  const srv = http.createServer((req, res) => {
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      res.writeHead(400);
      res.end();
      return;
    }
    for (const [key, value] of entries) {
      if (key.endsWith('/')) {
        if (pathname.startsWith(key)) {
          const file = inside(path.resolve(value), pathname.slice(key.length) || 'index.html');
          if (!file) break;
          sendFile(res, fs.existsSync(file) && fs.statSync(file).isDirectory() ? path.join(file, 'index.html') : file);
          return;
        }
      } else if (pathname === key) {
        const body = typeof value === 'string' ? value : value.body;
        const type = typeof value === 'string' ? contentTypeOf(key) : (value.type ?? contentTypeOf(key));
        res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
        res.end(body);
        return;
      }
    }
    const file = inside(path.resolve(pagesDir), pathname === '/' ? 'index.html' : pathname.slice(1));
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    sendFile(res, file);
  });
  const sockets = new Set();
  srv.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    url: origin + '/',
    origin,
    port,
    stop: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      srv.close(() => resolve());
    }),
  };
}

// Installed before any page script. Handlers live in window.__bridgeHandlers (command → function
// of args, may return a promise); every invoke is recorded in window.__bridgeCalls.
function bridgeInit(handlerSources, exposedNames) {
  const handlers = {};
  for (const [name, src] of Object.entries(handlerSources)) {
    handlers[name] = (0, eval)('(' + src + ')');
  }
  for (const name of exposedNames) {
    handlers[name] = (args) => window['__bridgeFn_' + name](args);
  }
  const listeners = new Map();
  let nextId = 1;
  window.__bridgeHandlers = handlers;
  window.__bridgeCalls = [];
  window.__bridgeListeners = listeners;
  window.hostBridge = {
    invoke(command, args) {
      window.__bridgeCalls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const h = window.__bridgeHandlers[command];
      if (typeof h !== 'function') return Promise.reject(new Error('unknown command: ' + command));
      return Promise.resolve().then(() => h(args)).then((v) => (v === undefined ? null : JSON.parse(JSON.stringify(v))));
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => { listeners.get(event)?.delete(id); });
    },
  };
  window.__bridgeEmit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    const id = nextId++;
    let n = 0;
    for (const h of [...set.values()]) {
      n += 1;
      try { h({ event, id, payload }); } catch (e) { console.error(e); }
    }
    return n;
  };
}

/**
 * New context and page at url. Options:
 *  bridge: true, or {handlers: {command: jsSourceOfFunction | nodeFunction}} — installs the stand-in
 *          hostBridge. String handlers run in the page (e.g. 'async (args) => [1280, 800]'); Node
 *          functions run in the test through page.exposeFunction. Unknown commands reject.
 *  contextOptions: extra options for browser.newContext().
 *  waitUntil: passed to page.goto (default 'load'); url may be null to skip navigation.
 * page.consoleMessages collects "type: text" lines and page errors, for diagnostics.
 */
export async function openPage(browser, url, { bridge, contextOptions, waitUntil = 'load' } = {}) {
  const context = await browser.newContext(contextOptions ?? {});
  const page = await context.newPage();
  page.consoleMessages = [];
  page.on('console', (m) => page.consoleMessages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleMessages.push(`pageerror: ${e.message}`));
  if (bridge) {
    const handlers = (bridge === true ? {} : bridge.handlers) ?? {};
    const sources = {};
    const exposed = [];
    for (const [name, h] of Object.entries(handlers)) {
      if (typeof h === 'function') {
        await page.exposeFunction('__bridgeFn_' + name, (args) => h(args));
        exposed.push(name);
      } else {
        sources[name] = String(h);
      }
    }
    await page.addInitScript(`(${bridgeInit.toString()})(${JSON.stringify(sources)}, ${JSON.stringify(exposed)});`);
  }
  if (url) await page.goto(url, { waitUntil });
  return page;
}

/** A page at server.url + '/console/' + path with the technician's sign-in cookie set. */
export async function openTechPage(browser, server, p, tech, opts = {}) {
  const context = await browser.newContext(opts.contextOptions ?? {});
  await context.addCookies([{
    name: 'bv_tech', value: tech.cookieValue, url: server.url, httpOnly: true, sameSite: 'Strict',
  }]);
  const page = await context.newPage();
  page.consoleMessages = [];
  page.on('console', (m) => page.consoleMessages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleMessages.push(`pageerror: ${e.message}`));
  await page.goto(server.url + '/console/' + String(p).replace(/^\//, ''), { waitUntil: opts.waitUntil ?? 'load' });
  return page;
}
