// Cold start to the join panel ready, and the memory of all the application's processes at rest
// (proportional set size, summed over the process tree), against the floor: a minimal Qt
// WebEngine window showing a one-line page from the same kind of scheme.
// Each run starts with a fresh profile; the system's file cache stays warm (emptying it would
// need root and slow every other program on the machine).
//   node bench/app/cold-start.mjs              (needs DISPLAY and the testing build)
import { sleep } from '../../tests/harness/wait.mjs';
import {
  APP_BIN, APP_URL, FLOOR_BIN, FLOOR_URL, LOADED_AT, median, pssOfTree, requireDisplay, start,
  verdict,
} from './launch.mjs';

const RUNS = Number(process.env.BRIVANA_BENCH_RUNS || 7);
const REST_MS = 5000;

const JOIN_READY = `(() => {
  const panel = document.getElementById('panelJoin');
  const button = document.getElementById('btnJoin');
  return !!panel && !panel.hidden && !!button && !button.disabled;
})()`;

async function once(bin, url, isApp) {
  const target = await start(bin, url);
  try {
    const { origin, loadMs } = await target.eval(LOADED_AT);
    if (isApp && !(await target.eval(JOIN_READY))) throw new Error('the join panel is not ready');
    await sleep(REST_MS);
    const { kb, ussKb, count } = await pssOfTree(target.app.proc.pid);
    return {
      startMs: origin + loadMs - target.startedAt,
      nativeMs: origin - target.startedAt,
      pageMs: loadMs,
      pssKb: kb,
      ussKb,
      processes: count,
    };
  } finally {
    await target.stop();
  }
}

requireDisplay();
const runs = { floor: [], app: [] };
await once(FLOOR_BIN, FLOOR_URL, false);  // first start of the libraries, not counted
for (let i = 0; i < RUNS; i++) {
  runs.floor.push(await once(FLOOR_BIN, FLOOR_URL, false));
  runs.app.push(await once(APP_BIN, APP_URL, true));
}

const summary = (list) => ({
  startMs: median(list.map((r) => r.startMs)),
  nativeMs: median(list.map((r) => r.nativeMs)),
  pageMs: median(list.map((r) => r.pageMs)),
  minMs: Math.min(...list.map((r) => r.startMs)),
  pssMb: median(list.map((r) => r.pssKb)) / 1024,
  ussMb: median(list.map((r) => r.ussKb)) / 1024,
  processes: median(list.map((r) => r.processes)),
});
const floor = summary(runs.floor);
const app = summary(runs.app);
console.log(`Cold start to the page ready and memory at rest (${REST_MS / 1000} s after), median of ${RUNS} runs`);
console.log('                     start (median, best)   to navigation   page load   PSS summed   USS summed   processes');
for (const [name, s] of [['floor window', floor], ['brivana', app]]) {
  console.log(`${name.padEnd(20)} ${s.startMs.toFixed(0).padStart(7)} ms ${s.minMs.toFixed(0).padStart(6)} ms ` +
    `${s.nativeMs.toFixed(0).padStart(12)} ms ${s.pageMs.toFixed(0).padStart(8)} ms ` +
    `${s.pssMb.toFixed(1).padStart(9)} MB ${s.ussMb.toFixed(1).padStart(9)} MB ${String(s.processes).padStart(8)}`);
}
const rs = app.startMs / floor.startMs;
const rm = app.pssMb / floor.pssMb;
const ru = app.ussMb / floor.ussMb;
console.log(`start ${rs.toFixed(2)}x the floor (target ≤ 1.15x): ${verdict(rs <= 1.15)}`);
console.log(`memory (PSS) ${rm.toFixed(2)}x the floor (target ≤ 1.15x): ${verdict(rm <= 1.15)}; USS ${ru.toFixed(2)}x`);
