// The browser harness proves itself: a page on another origin talks to the server through CORS,
// the stand-in page bridge keeps the bridge's contract, and a technician page gets its cookie.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, openTechPage, serveStatic } from '../harness/browser.mjs';
import { startServer } from '../harness/server.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('harness', () => {
  it('a page on another origin joins a session and polls it with fetch', async (t) => {
    const statics = await serveStatic({ '/join.html': '<!doctype html><meta charset="utf-8"><title>join</title>' });
    t.after(() => statics.stop());
    const server = await startServer({ allowOrigin: statics.origin });
    t.after(() => server.stop());
    const acct = await server.addTech({ name: 'Técnica Uno' });
    const tech = await server.techLogin(acct.user, acct.password);
    const { code } = await tech.createSession();

    const page = await openPage(browser, statics.url + 'join.html');
    const result = await page.evaluate(async ({ base, code: c }) => {
      const post = async (p, body, auth) => {
        const headers = { 'Content-Type': 'application/json', 'X-Brivana': '1' };
        if (auth) headers['X-Client-Auth'] = auth;
        const r = await fetch(base + '/' + p, { method: 'POST', headers, body: JSON.stringify(body), cache: 'no-store' });
        return { status: r.status, json: await r.json() };
      };
      const join = await post('api/app.php', { action: 'join', code: c, name: 'Mateo', platform: 'windows' });
      const auth = join.json.id + ':' + join.json.token;
      const poll = await post('api/rtc.php', { action: 'poll', id: join.json.id, role: 'client', after: 0, m_after: 0, f_after: 0, init: 1 }, auth);
      const ice = await fetch(base + '/api/ice.php?id=' + join.json.id, {
        headers: { 'X-Brivana': '1', 'X-Client-Auth': auth }, credentials: 'same-origin', cache: 'no-store',
      }).then((r) => r.json());
      return { origin: location.origin, join, poll, ice };
    }, { base: server.url, code });

    assert.equal(result.origin, statics.origin);
    assert.equal(result.join.status, 200);
    assert.equal(result.join.json.code, code);
    assert.equal(result.poll.status, 200);
    assert.equal(result.poll.json.status, 'waiting');
    assert.equal(result.poll.json.queue_pos, 1);
    assert.deepEqual(result.ice, { ok: true, iceServers: [], relay: false });

    // The same page on an origin the server does not allow is stopped by the browser.
    const other = await startServer();
    t.after(() => other.stop());
    const blocked = await page.evaluate(async (base) => {
      try {
        await fetch(base + '/api/app.php', { method: 'POST', headers: { 'X-Brivana': '1', 'Content-Type': 'application/json' }, body: '{}' });
        return 'resolved';
      } catch (e) {
        return e.name;
      }
    }, other.url);
    assert.equal(blocked, 'TypeError');
  });

  it('the stand-in bridge answers, rejects unknown commands, records calls and emits events', async (t) => {
    const statics = await serveStatic({ '/b.html': '<!doctype html><script>window.early = typeof hostBridge;</script>' });
    t.after(() => statics.stop());
    const seen = [];
    const page = await openPage(browser, statics.url + 'b.html', {
      bridge: {
        handlers: {
          rc_screen: '() => [1280, 800]',
          rc_apply: (args) => { seen.push(args); return null; },
        },
      },
    });
    t.after(() => page.context().close());
    const r = await page.evaluate(async () => {
      const out = { early: window.early };
      out.screen = await hostBridge.invoke('rc_screen', {});
      out.apply = await hostBridge.invoke('rc_apply', { events: [{ t: 'move', x: 1, y: 2 }] });
      out.unknown = await hostBridge.invoke('rc_nothing').then(() => 'resolved', (e) => e.message);
      const got = [];
      const unlisten = await hostBridge.listen('rc-stopped', (e) => got.push(e));
      out.delivered = window.__bridgeEmit('rc-stopped', { why: 'test' });
      unlisten();
      out.afterUnlisten = window.__bridgeEmit('rc-stopped', null);
      out.got = got;
      out.calls = window.__bridgeCalls.map((c) => c.command);
      return out;
    });
    assert.equal(r.early, 'object');
    assert.deepEqual(r.screen, [1280, 800]);
    assert.equal(r.apply, null);
    assert.match(r.unknown, /unknown command/);
    assert.equal(r.delivered, 1);
    assert.equal(r.afterUnlisten, 0);
    assert.equal(r.got.length, 1);
    assert.equal(r.got[0].event, 'rc-stopped');
    assert.deepEqual(r.got[0].payload, { why: 'test' });
    assert.ok(r.got[0].id !== undefined);
    assert.deepEqual(r.calls, ['rc_screen', 'rc_apply', 'rc_nothing']);
    assert.deepEqual(seen, [{ events: [{ t: 'move', x: 1, y: 2 }] }]);
  });

  it('a technician page under /console/ is signed in by its cookie', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brivana-console-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'me.html'), `<!doctype html><meta charset="utf-8"><div id="who"></div><script>
      fetch('/api/tech.php', { method: 'POST', headers: { 'X-Brivana': '1', 'Content-Type': 'application/json' },
        body: JSON.stringify({ action: 'me' }) }).then((r) => r.json()).then((j) => {
        document.getElementById('who').textContent = j.ok ? j.tech.name : 'fuera';
      });
      </script>`);
    const server = await startServer({ consoleDir: dir });
    t.after(() => server.stop());
    const acct = await server.addTech({ name: 'Beatriz' });
    const tech = await server.techLogin(acct.user, acct.password);
    const page = await openTechPage(browser, server, 'me.html', tech);
    t.after(() => page.context().close());
    await page.waitForFunction(() => document.getElementById('who').textContent !== '', null, { timeout: 30000 });
    assert.equal(await page.textContent('#who'), 'Beatriz');
    const rtc = await page.evaluate(() => fetch('/console/rtc.js').then((r) => r.status));
    assert.equal(rtc, 200);
  });
});
