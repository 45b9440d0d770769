// The control bar page on its own, in a window of the bar's size and in one too narrow for its text.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, serveStatic } from '../harness/browser.mjs';

let browser;
let web;
before(async () => {
  browser = await launchBrowser();
  web = await serveStatic();
});
after(async () => {
  await browser?.close();
  await web?.stop();
});

async function openBar(t, width, height = 54) {
  const page = await openPage(browser, null, {
    bridge: { handlers: { rc_stop: '() => null' } },
    contextOptions: { viewport: { width, height } },
  });
  t.after(() => page.context().close().catch(() => {}));
  await page.goto(web.url + 'overlay.html');
  return page;
}

const layout = (page) => page.evaluate(() => {
  const box = (sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { left: r.left, right: r.right, width: r.width, height: r.height };
  };
  const txt = document.querySelector('.txt');
  return {
    dot: box('.dot'),
    txt: box('.txt'),
    stop: box('#stop'),
    clipped: txt.scrollWidth > txt.clientWidth,
    overflow: getComputedStyle(txt).textOverflow,
    wraps: getComputedStyle(txt).whiteSpace !== 'nowrap',
    scroll: [document.documentElement.scrollWidth, document.documentElement.clientWidth,
      document.documentElement.scrollHeight, document.documentElement.clientHeight],
  };
});

test('the bar says what is going on, in one row, and fits its window', async (t) => {
  const page = await openBar(t, 380);
  const info = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    sheets: document.styleSheets.length,
    links: document.querySelectorAll('link, script[src]').length,
    order: [...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map((e) => e.className || '#' + e.id),
    text: document.querySelector('.txt').textContent,
    button: document.getElementById('stop').textContent,
    bg: getComputedStyle(document.body).backgroundColor,
    border: getComputedStyle(document.body).borderTopWidth + ' ' + getComputedStyle(document.body).borderTopColor,
  }));
  assert.deepEqual(info, {
    lang: 'es', title: '', sheets: 1, links: 0, order: ['dot', 'txt', '#stop'],
    text: 'Un técnico está controlando tu equipo', button: 'Detener',
    bg: 'rgb(178, 61, 43)', border: '2px rgb(255, 255, 255)',
  });
  const l = await layout(page);
  assert.deepEqual(l.scroll, [380, 380, 54, 54], 'no scrolling');
  assert.ok(l.dot.right <= l.txt.left && l.txt.right <= l.stop.left, JSON.stringify(l));
  assert.equal(l.dot.width, 11);
});

test('in a narrow window the text ends in an ellipsis and the dot and button keep their size', async (t) => {
  const wide = await layout(await openBar(t, 380));
  const page = await openBar(t, 200);
  const l = await layout(page);
  assert.equal(l.clipped, true);
  assert.equal(l.overflow, 'ellipsis');
  assert.equal(l.wraps, false);
  assert.equal(l.dot.width, wide.dot.width);
  assert.equal(l.stop.width, wide.stop.width);
  assert.equal(l.stop.height, wide.stop.height);
  assert.ok(l.stop.right <= 200, JSON.stringify(l.stop));
  assert.deepEqual(l.scroll, [200, 200, 54, 54]);
});

test('"Detener" calls rc_stop without arguments; dragging across the bar selects nothing', async (t) => {
  const page = await openBar(t, 380);
  await page.click('#stop');
  await page.click('#stop');
  assert.deepEqual(await page.evaluate(() => window.__bridgeCalls), [
    { command: 'rc_stop', args: null }, { command: 'rc_stop', args: null },
  ]);

  const txt = await page.evaluate(() => {
    const r = document.querySelector('.txt').getBoundingClientRect();
    return { x: r.left, y: r.top + r.height / 2, w: r.width };
  });
  await page.mouse.move(txt.x + 1, txt.y);
  await page.mouse.down();
  await page.mouse.move(txt.x + txt.w - 1, txt.y, { steps: 8 });
  await page.mouse.up();
  await page.mouse.dblclick(txt.x + 20, txt.y);
  assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).userSelect), 'none');
});
