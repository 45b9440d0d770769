// The main page's style sheet where it carries behaviour: what "hidden" hides, what lies above what,
// what may not widen the column, and the button combinations the script produces.
/* global showToast -- the client page's own names */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionStack } from './fixtures/pages.mjs';
import { openClientPage } from './fixtures/client.mjs';

const stack = sessionStack();

test('hidden wins over display rules; a toast lies above the consent dialog', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  const hidden = await page.evaluate(() => ['mControl', 'panelSession', 'panelEnded', 'joinErr', 'timer']
    .map((id) => getComputedStyle(document.getElementById(id)).display));
  assert.deepEqual(hidden, ['none', 'none', 'none', 'none', 'none']);

  await page.evaluate(() => {
    document.getElementById('mControl').hidden = false;
    showToast('Aviso encima');
  });
  const top = await page.evaluate(() => {
    const t = document.querySelector('.toast').getBoundingClientRect();
    const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
    const modal = document.querySelector('.modal').getBoundingClientRect();
    const bg = getComputedStyle(document.getElementById('mControl'));
    return { onToast: hit.className, display: bg.display, veil: bg.backgroundColor, z: [bg.zIndex,
      getComputedStyle(document.querySelector('.toasts')).zIndex], centred: Math.abs((modal.left + modal.right) / 2 - innerWidth / 2) < 1 };
  });
  assert.deepEqual(top, { onToast: 'toast', display: 'flex', veil: 'rgba(31, 30, 29, 0.4)', z: ['50', '100'], centred: true });
});

test('on a narrow window the column keeps 16 px each side and a long server name does not widen it', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  await page.setViewportSize({ width: 340, height: 600 });
  await page.evaluate(() => {
    document.getElementById('sub').textContent = 'soporte-tecnico-de-una-empresa-con-un-nombre-largo.example.com:8443';
  });
  const m = await page.evaluate(() => {
    const wrap = document.querySelector('.wrap').getBoundingClientRect();
    const card = document.getElementById('panelJoin').getBoundingClientRect();
    const sub = document.getElementById('sub');
    return { wrap: [wrap.left, wrap.width], card: [card.left, card.right], scroll: document.documentElement.scrollWidth,
      clipped: sub.scrollWidth > sub.clientWidth, ellipsis: getComputedStyle(sub).textOverflow };
  });
  assert.deepEqual(m, { wrap: [0, 340], card: [16, 324], scroll: 340, clipped: true, ellipsis: 'ellipsis' });
  await page.setViewportSize({ width: 900, height: 600 });
  const wide = await page.evaluate(() => document.querySelector('.wrap').getBoundingClientRect().width);
  assert.equal(wide, 460);
});

test('button looks: primary, secondary, danger, and secondary with danger', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  const looks = await page.evaluate(() => {
    document.getElementById('panelSession').hidden = false;
    const mic = document.getElementById('btnMic');
    const look = (el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color];
    const out = { primary: look(document.getElementById('btnShare')), sec: look(mic) };
    mic.classList.add('danger');
    out.secDanger = look(mic).concat(getComputedStyle(mic).borderTopColor);
    out.danger = look(document.getElementById('btnEnd'));
    out.disabled = getComputedStyle(document.getElementById('btnRate')).opacity;
    return out;
  });
  assert.deepEqual(looks, {
    primary: ['rgb(201, 100, 66)', 'rgb(255, 255, 255)'],
    sec: ['rgb(255, 255, 255)', 'rgb(31, 30, 29)'],
    secDanger: ['rgb(178, 61, 43)', 'rgb(31, 30, 29)', 'rgb(217, 213, 199)'],
    danger: ['rgb(178, 61, 43)', 'rgb(255, 255, 255)'],
    disabled: '0.5',
  });
  await page.hover('#btnEnd');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('btnEnd')).backgroundColor), 'rgb(150, 47, 32)');
});
