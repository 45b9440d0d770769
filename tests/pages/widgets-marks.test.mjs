// BVMarks on real canvases: stroke widths by canvas width, one-point dots, pixel ratio, the pointer
// pulse's fade and the end of repaints, "clear", and mirrors in other windows.
import { test } from 'node:test';
/* global alphaAt, canvasOf, column, cv, frame, m, painted, paints, row -- page helpers installed by HELPERS and the tests */
import assert from 'node:assert/strict';
import { widgetStack } from './fixtures/widgets.mjs';

const stack = widgetStack();

// Helpers installed in the page: a canvas of a given CSS size, paint coverage along a row or a
// column (sum of alpha / 255, so an antialiased line counts its real width), and the next frame.
const HELPERS = `
  window.canvasOf = (w, h, parent = document.body) => {
    const cv = parent.ownerDocument.createElement('canvas');
    cv.style.cssText = 'display:block;width:' + w + 'px;height:' + h + 'px';
    parent.appendChild(cv);
    return cv;
  };
  window.alphaAt = (cv, x, y) => cv.getContext('2d').getImageData(x, y, 1, 1).data[3];
  window.column = (cv, x) => {
    const d = cv.getContext('2d').getImageData(x, 0, 1, cv.height).data;
    let s = 0; for (let i = 3; i < d.length; i += 4) s += d[i] / 255; return s;
  };
  window.row = (cv, y) => {
    const d = cv.getContext('2d').getImageData(0, y, cv.width, 1).data;
    let s = 0; for (let i = 3; i < d.length; i += 4) s += d[i] / 255; return s;
  };
  window.painted = (cv) => {
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i]) return true; return false;
  };
  window.frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
`;

async function page(t, opts) {
  const p = await stack.open(t, opts);
  await p.evaluate(HELPERS);
  return p;
}

test('stroke width: w × max(0.6, W/1000); one point is a dot as wide as the stroke', async (t) => {
  const p = await page(t);
  const got = await p.evaluate(async () => {
    const out = {};
    for (const W of [500, 1000, 2000]) {
      const cv = canvasOf(W, 200);
      const m = new BVMarks(cv);
      m.apply({ t: 'stroke', id: 'a', c: '#2F7DD1', w: 4, p: [[0.1, 0.5], [0.9, 0.5]] });
      m.apply({ t: 'stroke', id: 'dot', c: '#2F7DD1', w: 4, p: [[0.5, 0.25]] });
      await frame();
      out[W] = { line: column(cv, W * 0.3), dotAcross: row(cv, 50), dotDown: column(cv, W / 2) - column(cv, W / 2 + 40) };
    }
    return out;
  });
  const cases = [[500, 2.4], [1000, 4], [2000, 8]];
  for (const [W, width] of cases) {
    assert.ok(Math.abs(got[W].line - width) < 0.35, `W=${W}: line ${got[W].line}, want ${width}`);
    assert.ok(Math.abs(got[W].dotAcross - width) < 0.6, `W=${W}: dot across ${got[W].dotAcross}, want ${width}`);
    assert.ok(Math.abs(got[W].dotDown - width) < 0.6, `W=${W}: dot down ${got[W].dotDown}, want ${width}`);
  }
});

test('strokes: one id extends one stroke and keeps its first colour and width; other types are refused', async (t) => {
  const p = await page(t);
  const got = await p.evaluate(async () => {
    const cv = canvasOf(1000, 200);
    const m = new BVMarks(cv);
    m.apply({ t: 'stroke', id: 's', c: '#2F7DD1', p: [{ x: 0.1, y: 0.5 }, { x: 0.3, y: 0.5 }] });
    m.apply({ t: 'stroke', id: 's', c: '#E03C31', w: 16, p: [[0.5, 0.5], [0.7, 0.5]] });
    const other = m.apply({ t: 'move', x: 0.5, y: 0.5 });
    const pending = m.raf;
    await frame();
    const px = cv.getContext('2d').getImageData(600, 100, 1, 1).data;
    return {
      other, pending: pending !== 0, strokes: m.strokes.size, pts: m.strokes.get('s').pts.length,
      w: m.strokes.get('s').w, rgb: [px[0], px[1], px[2]], width: column(cv, 600), joined: alphaAt(cv, 400, 100),
      refused: m.apply({ t: 'rc-request' }), rafAfterRefused: m.raf,
    };
  });
  assert.equal(got.other, false);
  assert.equal(got.strokes, 1);
  assert.equal(got.pts, 4);
  assert.equal(got.w, 4, 'width 4 when absent, and never changed later');
  assert.deepEqual(got.rgb, [0x2f, 0x7d, 0xd1], 'the later colour is ignored');
  assert.ok(Math.abs(got.width - 4) < 0.35, String(got.width));
  assert.equal(got.joined, 255, 'the segments are one path');
  assert.equal(got.refused, false);
  assert.equal(got.rafAfterRefused, 0, 'a refused message schedules no repaint');
});

test('pixel ratio 2 doubles the buffer and keeps marks in place', async (t) => {
  const p = await page(t, { deviceScaleFactor: 2 });
  const got = await p.evaluate(async () => {
    const cv = canvasOf(300, 200);
    const m = new BVMarks(cv);
    m.apply({ t: 'stroke', id: 'x', c: '#111111', w: 4, p: [[0.5, 0.5]] });
    await frame();
    return { dpr: devicePixelRatio, w: cv.width, h: cv.height, centre: alphaAt(cv, 300, 200), off: alphaAt(cv, 310, 200),
      corner: alphaAt(cv, 150, 100) };
  });
  assert.deepEqual(got, { dpr: 2, w: 600, h: 400, centre: 255, off: 0, corner: 0 });
});

test('pointer pulse: fades over 2.5 s from its last "ptr", then repaints stop; "clear" removes it', async (t) => {
  const p = await page(t);
  // The page's clock is set by the test, so the fade is checked at exact ages.
  await p.evaluate(() => {
    window.fakeNow = 1000;
    performance.now = () => window.fakeNow;
    window.cv = canvasOf(400, 300);
    window.m = new BVMarks(window.cv);
    window.paints = 0;
    const paint = window.m.paint.bind(window.m);
    window.m.paint = (c) => { window.paints += 1; return paint(c); };
  });
  const at = (now) => p.evaluate(async (n) => {
    window.fakeNow = n;
    window.m.kick();
    await frame();
    const d = cv.getContext('2d').getImageData(200, 150, 1, 1).data;
    return { alpha: d[3], raf: window.m.raf !== 0 };
  }, now);

  await p.evaluate(() => m.apply({ t: 'ptr', x: 0.5, y: 0.5 }));
  assert.equal((await at(1000)).alpha, 255, 'a new mark is painted at full opacity');
  await p.evaluate(() => { window.fakeNow = 2000; m.apply({ t: 'ptr', x: 0.5, y: 0.5, c: '#2F7DD1' }); });
  const late = await at(4400); // 2400 ms after the second "ptr"
  assert.ok(late.alpha > 0 && late.alpha < 30, `nearly faded: ${late.alpha}`);
  assert.equal(late.raf, true, 'still animating');
  const gone = await at(4500);
  assert.equal(gone.alpha, 0, 'gone 2500 ms after the last "ptr"');
  const count = await p.evaluate(async () => { const n = paints; await frame(); await frame(); return { more: paints - n, raf: m.raf, kept: !!m.ptr }; });
  assert.deepEqual(count, { more: 0, raf: 0, kept: true }, 'repaints stop by themselves; the mark stays stored');

  await p.evaluate(() => {
    window.fakeNow = 5000;
    m.apply({ t: 'ptr', x: 0.5, y: 0.5 });
    m.apply({ t: 'stroke', id: 1, c: '#111111', p: [[0.1, 0.1], [0.2, 0.2]] });
  });
  assert.equal((await at(5000)).alpha, 255);
  const cleared = await p.evaluate(async () => {
    m.apply({ t: 'clear' });
    await frame();
    return { ptr: m.ptr, strokes: m.strokes.size, painted: painted(cv), raf: m.raf };
  });
  assert.deepEqual(cleared, { ptr: null, strokes: 0, painted: false, raf: 0 });
});

test('a canvas of zero size paints nothing and does not keep the animation alive', async (t) => {
  const p = await page(t);
  const got = await p.evaluate(async () => {
    const cv = canvasOf(0, 200);
    const m = new BVMarks(cv);
    m.apply({ t: 'ptr', x: 0.5, y: 0.5 });
    await frame();
    return { raf: m.raf, w: cv.width, animating: m.paint(cv) };
  });
  assert.deepEqual(got, { raf: 0, w: 300, animating: false });
});

test('mirrors: painted like the main canvas; a closed window\'s mirror is dropped, an attached one stays', async (t) => {
  const p = await page(t);
  const got = await p.evaluate(async () => {
    const main = canvasOf(400, 200);
    const m = new BVMarks(main);
    const here = canvasOf(200, 100);
    const w = window.open('', 'espejo', 'width=320,height=240');
    w.document.body.style.margin = '0';
    const there = canvasOf(300, 150, w.document.body);
    m.mirrorTo(here);
    m.mirrorTo(there);
    m.apply({ t: 'stroke', id: 'k', c: '#111111', w: 10, p: [[0.5, 0.5]] });
    await frame();
    const before = { n: m.extra.length, here: alphaAt(here, 100, 50), there: alphaAt(there, 150, 75) };
    w.close();
    await new Promise((r) => setTimeout(r, 0));
    m.kick();
    await frame();
    return { before, closed: w.closed, after: m.extra.length, kept: m.extra[0] === here };
  });
  assert.deepEqual(got, { before: { n: 2, here: 255, there: 255 }, closed: true, after: 1, kept: true });
});

test('a size change repaints at once at the new size', async (t) => {
  const p = await page(t);
  const got = await p.evaluate(async () => {
    const cv = canvasOf(200, 100);
    const m = new BVMarks(cv);
    m.apply({ t: 'stroke', id: 1, c: '#111111', w: 4, p: [[0.75, 0.5]] });
    await frame();
    cv.style.width = '400px';
    await waitFrames();
    async function waitFrames() { for (let i = 0; i < 3; i++) await frame(); }
    return { w: cv.width, at: alphaAt(cv, 300, 50), old: alphaAt(cv, 150, 50) };
  });
  assert.deepEqual(got, { w: 400, at: 255, old: 0 });
});

