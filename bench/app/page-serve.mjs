// Serving a page file from the table, against a plain in-memory reply: natively (look-up and
// decoding against a copy of decoded bytes), then through the web view, where the page asks for
// the file as the page set's own requests do (XMLHttpRequest on the application's scheme) and
// the floor window answers the same number of bytes from memory over its scheme of the same kind.
//   node bench/app/page-serve.mjs              (needs DISPLAY and the testing build)
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { ROOT } from '../../tests/app/app.mjs';
import {
  APP_BIN, APP_URL, FLOOR_BIN, FLOOR_URL, PAGE_LOADED, PAGE_SERVE_BIN, requireDisplay, start,
} from './launch.mjs';

const REQUESTS = Number(process.env.BRIVANA_BENCH_REQUESTS || 2000);

// Sequential requests; the query makes every address new, so no cache can answer.
const fetchLoop = (base, n) => `(async () => {
  const one = (i) => new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', '${base}' + (${JSON.stringify(base)}.includes('?') ? '&' : '?') + 'i=' + i);
    xhr.onload = () => resolve(xhr.responseText.length);
    xhr.onerror = () => reject(new Error('request failed'));
    xhr.send();
  });
  let bytes = await one(-1);
  const t0 = performance.now();
  for (let i = 0; i < ${n}; i++) bytes = await one(i);
  return { ms: performance.now() - t0, bytes };
})()`;

async function throughView(bin, url, resource) {
  const target = await start(bin, url, { ready: PAGE_LOADED });
  try {
    await target.eval(fetchLoop(resource, 200));
    return await target.eval(fetchLoop(resource, REQUESTS));
  } finally {
    await target.stop();
  }
}

console.log((await promisify(execFile)(PAGE_SERVE_BIN)).stdout.trim());
console.log();

requireDisplay();
const size = Buffer.byteLength(await readFile(path.join(ROOT, 'pages/app.js'), 'utf8'));
const app = await throughView(APP_BIN, APP_URL, 'brivana://app/app.js');
const floor = await throughView(FLOOR_BIN, FLOOR_URL, `bench://app/mem?n=${size}`);
const perApp = (app.ms * 1000) / REQUESTS;
const perFloor = (floor.ms * 1000) / REQUESTS;
console.log(`Through the web view, ${REQUESTS} sequential requests of ${size} bytes`);
console.log(`app.js from the table      ${perApp.toFixed(0).padStart(6)} µs per request (${app.bytes} characters)`);
console.log(`in-memory reply (floor)    ${perFloor.toFixed(0).padStart(6)} µs per request (${floor.bytes} characters)`);
console.log(`table ${(perApp / perFloor).toFixed(2)}x the floor, ${(perApp - perFloor).toFixed(0)} µs more per request`);
