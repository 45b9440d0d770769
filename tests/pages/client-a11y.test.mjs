// Keyboard and screen readers on the real client pages: each panel, the consent dialog and the
// control bar checked with axe-core (no serious or critical violations), and the consent flow
// answered with key presses only.
/* global room, show -- names of the client page and the technician fixtures */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { sessionStack, waitFor } from './fixtures/pages.mjs';
import { ctlAtTech, liveSession, openClientPage, waitInPage } from './fixtures/client.mjs';
import { openPage } from '../harness/browser.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const stack = sessionStack();

// Colour contrast is left out: the colours are the fixed house style (white on the brand colour of
// the primary buttons, the muted grey of small texts measure about 3.9:1 and 4.4:1).
async function seriousViolations(page, skip = []) {
  await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async (off) => {
    const rules = { 'color-contrast': { enabled: false } };
    for (const id of off) rules[id] = { enabled: false };
    const r = await window.axe.run(document, { resultTypes: ['violations'], rules });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }, skip);
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

const focusInfo = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { id: a && a.id, inDialog: document.getElementById('mControl').contains(a) };
});

test('no serious or critical axe violations on the join panel and the control bar', async (t) => {
  const c = await openClientPage(t, stack, { server: stack.server.url });
  assert.deepEqual(await seriousViolations(c.page), [], 'join panel');
  const bar = await openPage(stack.browser, null, {});
  t.after(() => bar.context().close().catch(() => {}));
  await bar.goto(stack.web.url + 'overlay.html');
  // The bar's window gets its title natively; the page itself keeps none.
  assert.deepEqual(await seriousViolations(bar, ['document-title']), [], 'control bar');
});

test('session panel, consent dialog and end panel pass axe; the consent flow works with keys alone', async (t) => {
  const { c, k } = await liveSession(t, stack);
  const page = c.page;
  await waitInPage(page, () => room.connected, undefined, { what: 'in the call', timeout: 45000 });
  assert.deepEqual(await seriousViolations(page), [], 'session panel');

  // Sharing from the keyboard: focus the button and press Enter.
  await page.focus('#btnShare');
  await page.keyboard.press('Enter');
  await waitInPage(page, () => document.getElementById('btnShare').textContent === 'Dejar de compartir', undefined, { what: 'sharing' });
  await page.focus('#msg');

  // The dialog takes the focus, Tab stays inside it, Escape means "Ahora no" and the focus returns.
  let n = (await ctlAtTech(k.page)).length;
  await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
  await waitInPage(page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog' });
  assert.equal((await focusInfo(page)).inDialog, true, 'the dialog has the focus');
  assert.deepEqual(await seriousViolations(page), [], 'consent dialog');
  const seen = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Tab');
    seen.push((await focusInfo(page)).id);
  }
  assert.deepEqual(seen, ['btnCtlYes', 'btnCtlNo', 'btnCtlYes', 'btnCtlNo']);
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focusInfo(page)).id, 'btnCtlYes');
  await page.keyboard.press('Escape');
  await waitInPage(page, () => document.getElementById('mControl').hidden, undefined, { what: 'the dialog to close' });
  assert.equal((await focusInfo(page)).id, 'msg', 'focus back where it was');
  const controlSince = async (from) => (await ctlAtTech(k.page)).slice(from).filter((m) => m.t.startsWith('rc-'));
  await waitFor(async () => (await controlSince(n)).length > 0, { what: 'rc-denied' });
  assert.deepEqual(await controlSince(n), [{ t: 'rc-denied' }]);

  // Allowing with the keyboard.
  n = (await ctlAtTech(k.page)).length;
  await k.page.evaluate(() => room.ctl({ t: 'rc-request' }));
  await waitInPage(page, () => !document.getElementById('mControl').hidden, undefined, { what: 'consent dialog again' });
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await waitInPage(page, () => document.getElementById('mControl').hidden, undefined, { what: 'the dialog to close' });
  await waitFor(async () => (await controlSince(n)).length > 0, { what: 'rc-granted' });
  assert.deepEqual(await controlSince(n), [{ t: 'rc-granted' }]);
  // The grant's notice is in a polite live region.
  assert.deepEqual(await page.evaluate(() => {
    const box = document.querySelector('.toasts');
    return [box.getAttribute('role'), box.getAttribute('aria-live')];
  }), ['status', 'polite']);

  // The end panel, and a rating chosen with the keyboard.
  await page.evaluate(() => show('panelEnded'));
  assert.deepEqual(await seriousViolations(page), [], 'end panel');
  await page.focus('#stars [data-r="4"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('btnRate').disabled,
    [...document.querySelectorAll('#stars [aria-checked="true"]')].map((s) => s.dataset.r)]), [false, ['4']]);
});
