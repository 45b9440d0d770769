// BVAnnotator driven with the real mouse: canvas size limit, line widths and arrow heads by canvas
// width, undo and clear, colour changes, download, and the send path with its failure.
import { test } from 'node:test';
/* global ed -- the open editor, set by openOn in the page */
import assert from 'node:assert/strict';
import { widgetStack } from './fixtures/widgets.mjs';
import { waitInPage } from './fixtures/pages.mjs';

const stack = widgetStack();

// Opens an editor on a white picture of w × h pixels; resolves once the picture is on the canvas.
async function openOn(p, w, h, opts = {}) {
  await p.evaluate(([w, h, o]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, w, h);
    window.sent = [];
    window.sendControl = null;
    window.ed = BVAnnotator.open(c.toDataURL('image/png'), Object.assign({
      onSend: (blob, note) => {
        window.sent.push({ type: blob.type, size: blob.size, note });
        return new Promise((resolve, reject) => { window.sendControl = { resolve, reject }; });
      },
    }, o));
  }, [w, h, opts]);
  await waitInPage(p, () => {
    const cv = document.querySelector('.annot-wrap canvas');
    return cv && cv.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255;
  }, undefined, { what: 'picture loaded' });
}

// Mouse drag between two points given in canvas pixels.
async function drag(p, from, to, steps = 8) {
  const box = await p.evaluate(() => {
    const cv = document.querySelector('.annot-wrap canvas');
    const r = cv.getBoundingClientRect();
    return { left: r.left, top: r.top, sx: r.width / cv.width, sy: r.height / cv.height };
  });
  const pt = ([x, y]) => [box.left + x * box.sx, box.top + y * box.sy];
  await p.mouse.move(...pt(from));
  await p.mouse.down();
  if (to) await p.mouse.move(...pt(to), { steps });
  await p.mouse.up();
}

const px = (p, x, y) => p.evaluate(([x, y]) => [...document.querySelector('.annot-wrap canvas').getContext('2d')
  .getImageData(Math.round(x), Math.round(y), 1, 1).data].slice(0, 3), [x, y]);
const isWhite = (rgb) => rgb.every((v) => v > 245);
const click = (p, sel) => p.click(sel);

test('layout and texts, in document order', async (t) => {
  const p = await stack.open(t);
  await openOn(p, 800, 600, { title: 'Paso <2>', note: true, sendLabel: 'Mandar & listo' });
  const got = await p.evaluate(() => {
    const bg = document.body.lastElementChild;
    const q = (s) => bg.querySelector(s);
    return {
      bg: bg.className,
      modal: bg.firstElementChild.className,
      h2: q('h2').textContent,
      close: [q('.icon-btn').textContent, q('.icon-btn').getAttribute('aria-label')],
      colors: [...bg.querySelectorAll('.colors button')].map((b) => [b.getAttribute('data-c'), b.getAttribute('aria-label'), b.className]),
      widths: [...bg.querySelectorAll('select')[0].options].map((o) => [o.value, o.textContent, o.selected]),
      tools: [...bg.querySelectorAll('select')[1].options].map((o) => [o.value, o.textContent, o.selected]),
      buttons: [...bg.querySelectorAll('button:not([data-c]), a')].map((b) => [b.textContent, b.className]),
      note: q('input').placeholder,
      download: q('a').getAttribute('download'),
      order: [...bg.querySelectorAll('h2, .colors, select, button:not([data-c]), input, canvas, a')].map((e) => e.tagName.toLowerCase()),
    };
  });
  assert.deepEqual(got, {
    bg: 'modal-bg open',
    modal: 'modal wide',
    h2: 'Paso <2>',
    close: ['✕', 'Cerrar'],
    colors: [['#E03C31', 'Color', 'on'], ['#C96442', 'Color', ''], ['#2F7DD1', 'Color', ''], ['#2F9E58', 'Color', ''], ['#111111', 'Color', '']],
    widths: [['4', 'Fino', false], ['8', 'Medio', true], ['16', 'Grueso', false]],
    tools: [['pen', 'Lápiz', true], ['rect', 'Recuadro', false], ['arrow', 'Flecha', false]],
    buttons: [['✕', 'icon-btn'], ['Deshacer', 'btn sec sm'], ['Limpiar', 'btn ghost sm'], ['Descargar', 'btn ghost sm'],
      ['Cancelar', 'btn sec'], ['Mandar & listo', 'btn']],
    note: 'Instrucción para el cliente (opcional)',
    download: 'captura.png',
    order: ['h2', 'button', 'div', 'select', 'select', 'button', 'button', 'input', 'canvas', 'a', 'button', 'button'],
  });
});

test('canvas size: the longer side is at most 2400 and a picture is never enlarged', async (t) => {
  const p = await stack.open(t);
  for (const [w, h, want] of [[4800, 1200, [2400, 600]], [800, 600, [800, 600]], [1000, 3000, [800, 2400]], [2401, 10, [2400, 10]]]) {
    await openOn(p, w, h);
    const got = await p.evaluate(() => { const cv = document.querySelector('.annot-wrap canvas'); const r = [cv.width, cv.height]; ed.close(); return r; });
    assert.deepEqual(got, want, `${w}×${h}`);
  }
});

test('line width w × max(1, k) and arrow heads 18 × max(1, k) + 2w, k = canvas width / 1000', async (t) => {
  const p = await stack.open(t, { viewport: { width: 1400, height: 900 } });
  for (const { w, h, headLen, penWidth } of [{ w: 4800, h: 1200, headLen: 59.2, penWidth: 19.2 }, { w: 800, h: 600, headLen: 34, penWidth: 8 }]) {
    await openOn(p, w, h);
    const cw = Math.min(w, 2400);
    const ch = Math.round(h * cw / w);
    // A pen line across the lower part, an arrow pointing right across the middle.
    await drag(p, [cw * 0.1, ch * 0.8], [cw * 0.4, ch * 0.8]);
    await p.selectOption('.modal select >> nth=1', 'arrow');
    const b = [cw * 0.7, ch * 0.4];
    await drag(p, [cw * 0.2, ch * 0.4], b);
    const thick = await p.evaluate(([x]) => {
      const cv = document.querySelector('.annot-wrap canvas');
      const d = cv.getContext('2d').getImageData(Math.round(x), 0, 1, cv.height).data;
      // coverage of the red #E03C31 over white, from the green channel
      let n = 0; for (let i = 0; i < d.length; i += 4) n += (255 - d[i + 1]) / (255 - 0x3c); return n;
    }, [cw * 0.25]);
    assert.ok(Math.abs(thick - 2 * penWidth) < 3, `${w}: pen line plus arrow shaft ${thick}, want ${2 * penWidth}`);
    // Along the lower head line (angle -0.45 from straight back): painted just short of its end,
    // white beyond the end's round cap.
    const along = (d) => [b[0] - d * Math.cos(0.45), b[1] + d * Math.sin(0.45)];
    const cap = penWidth / 2;
    assert.ok(!isWhite(await px(p, ...along(headLen - 3))), `${w}: head painted near its end`);
    assert.ok(isWhite(await px(p, ...along(headLen + cap + 4))), `${w}: head no longer than ${headLen}`);
    await p.evaluate(() => ed.close());
  }
});

test('undo and clear keep the picture; a click without moving is a shape; colour changes apply to new shapes', async (t) => {
  const p = await stack.open(t);
  await openOn(p, 800, 600);
  const blank = await p.evaluate(() => document.querySelector('.annot-wrap canvas').toDataURL());
  const snap = () => p.evaluate(() => document.querySelector('.annot-wrap canvas').toDataURL());

  await click(p, '[data-act="undo"]');
  assert.equal(await snap(), blank, 'undo with no shapes changes nothing');

  // An arrow from a click without moving: only its two head lines, pointing right (drawn to the left).
  await p.selectOption('.modal select >> nth=1', 'arrow');
  await drag(p, [400, 300], null);
  assert.ok(!isWhite(await px(p, 380, 308)), 'a head line');
  assert.ok(isWhite(await px(p, 420, 300)), 'nothing to the right');
  await click(p, '[data-act="undo"]');
  assert.equal(await snap(), blank, 'the click counted as one shape');

  // Changing the colour while a rectangle is being drawn does not change it.
  await p.selectOption('.modal select >> nth=1', 'rect');
  const box = await p.evaluate(() => { const r = document.querySelector('.annot-wrap canvas').getBoundingClientRect(); return { x: r.left, y: r.top, s: r.width / 800 }; });
  await p.mouse.move(box.x + 100 * box.s, box.y + 100 * box.s);
  await p.mouse.down();
  await p.mouse.move(box.x + 300 * box.s, box.y + 200 * box.s, { steps: 4 });
  await p.evaluate(() => document.querySelector('[data-c="#2F7DD1"]').click());
  await p.mouse.up();
  await p.selectOption('.modal select >> nth=1', 'pen');
  await drag(p, [500, 450], [700, 450]);
  const red = await px(p, 200, 100);
  const blue = await px(p, 600, 450);
  assert.ok(red[0] > 200 && red[2] < 80, `rectangle stays red: ${red}`);
  assert.ok(blue[2] > 180 && blue[0] < 80, `new line is blue: ${blue}`);
  assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('.colors .on')].map((b) => b.getAttribute('data-c'))), ['#2F7DD1']);

  await click(p, '[data-act="undo"]');
  assert.ok(isWhite(await px(p, 600, 450)), 'undo drops the last shape');
  assert.ok(!isWhite(await px(p, 200, 100)), 'and only that one');
  await click(p, '[data-act="clear"]');
  assert.equal(await snap(), blank, 'clear leaves the picture');
});

test('download saves the marked canvas as captura.png', async (t) => {
  const p = await stack.open(t);
  await openOn(p, 400, 300);
  await drag(p, [50, 50], [350, 250]);
  const [download] = await Promise.all([p.waitForEvent('download'), click(p, '[data-act="download"]')]);
  assert.equal(download.suggestedFilename(), 'captura.png');
  const href = await p.evaluate(() => document.querySelector('[data-act="download"]').getAttribute('href'));
  assert.ok(href.startsWith('data:image/png;base64,'));
  assert.equal(href, await p.evaluate(() => document.querySelector('.annot-wrap canvas').toDataURL('image/png')));
});

test('send: button disabled while sending; a failure shows its message and restores the button; success closes', async (t) => {
  const p = await stack.open(t);
  await openOn(p, 400, 300, { note: true, sendLabel: 'Mandar' });
  await p.fill('.modal input', '  Haz clic aquí  ');
  await click(p, '[data-act="send"]');
  await waitInPage(p, () => window.sendControl, undefined, { what: 'onSend called' });
  assert.deepEqual(await p.evaluate(() => [document.querySelector('[data-act="send"]').disabled, document.querySelector('[data-act="send"]').textContent]),
    [true, 'Enviando…']);
  const sent = await p.evaluate(() => window.sent);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].type, 'image/png');
  assert.ok(sent[0].size > 100);
  assert.equal(sent[0].note, 'Haz clic aquí', 'the note without surrounding spaces');

  await p.evaluate(() => window.sendControl.reject(new Error('No se pudo subir la captura.')));
  await waitInPage(p, () => !document.querySelector('[data-act="send"]').disabled, undefined, { what: 'button restored' });
  const after = await p.evaluate(() => ({ text: document.querySelector('[data-act="send"]').textContent, open: !!document.querySelector('.annot-wrap'),
    toast: [...document.querySelectorAll('.toast')].map((e) => e.textContent) }));
  assert.deepEqual(after, { text: 'Mandar', open: true, toast: ['No se pudo subir la captura.'] });

  await p.evaluate(() => { window.sendControl = null; });
  await click(p, '[data-act="send"]');
  await waitInPage(p, () => window.sendControl, undefined, { what: 'second send' });
  await p.evaluate(() => window.sendControl.resolve({ ok: true }));
  await waitInPage(p, () => !document.querySelector('.modal-bg'), undefined, { what: 'editor closed' });
});

test('without a note field the note is empty; cancel, the close button and the backdrop close without sending', async (t) => {
  const p = await stack.open(t);
  await openOn(p, 400, 300);
  assert.equal(await p.evaluate(() => document.querySelectorAll('.modal input').length), 0);
  await click(p, '[data-act="send"]');
  await waitInPage(p, () => window.sendControl, undefined, { what: 'onSend called' });
  assert.equal(await p.evaluate(() => window.sent[0].note), '');
  await p.evaluate(() => window.sendControl.resolve());
  await waitInPage(p, () => !document.querySelector('.modal-bg'), undefined, { what: 'closed' });

  for (const how of ['button.icon-btn', 'button.btn.sec[data-act="cancel"]', 'backdrop']) {
    await openOn(p, 400, 300);
    if (how === 'backdrop') await p.mouse.click(3, 3);
    else await click(p, how);
    assert.equal(await p.evaluate(() => document.querySelectorAll('.modal-bg').length), 0, how);
    assert.deepEqual(await p.evaluate(() => window.sent), [], how);
  }
  // A click inside the dialog that is not on a control leaves it open.
  await openOn(p, 400, 300);
  await click(p, '.modal h2');
  assert.equal(await p.evaluate(() => document.querySelectorAll('.modal-bg').length), 1);
});
