// Bridge round trip of rc_screen from the page, against a bare echo command over the same
// transport (the floor). Per-call figures come from the bench host's native stamps (see
// bridge_host.cpp); the page's own clock gives the mean and the burst rate, in the bench host and
// in the real application alike.
//   node bench/app/bridge-roundtrip.mjs        (needs DISPLAY and the testing build)
import {
  APP_BIN, APP_URL, BRIDGE_HOST_BIN, BRIDGE_READY, percentile, requireDisplay, start, verdict,
} from './launch.mjs';

const CALLS = Number(process.env.BRIVANA_BENCH_CALLS || 10000);
const BLOCKS = 5;  // measured blocks per command, alternating, so drift hits both alike

const sequential = (command, n) => `(async () => {
  const t0 = performance.now();
  for (let i = 0; i < ${n}; i++) await hostBridge.invoke('${command}');
  return performance.now() - t0;
})()`;

const burst = (command, n) => `(async () => {
  const t0 = performance.now();
  const calls = [];
  for (let i = 0; i < ${n}; i++) calls.push(hostBridge.invoke('${command}'));
  await Promise.all(calls);
  return performance.now() - t0;
})()`;

async function burstRate(target, command) {
  const rates = [];
  for (let i = 0; i < 3; i++) rates.push(CALLS / ((await target.eval(burst(command, CALLS))) / 1000));
  return Math.max(...rates);
}

async function benchHost() {
  const host = await start(BRIDGE_HOST_BIN, APP_URL, { ready: BRIDGE_READY });
  try {
    await host.eval(sequential('echo', 1000));
    await host.eval(sequential('rc_screen', 1000));
    const figures = {};
    for (const command of ['echo', 'rc_screen']) figures[command] = { gaps: [], work: [], pageMs: 0 };
    const perBlock = Math.ceil(CALLS / BLOCKS);
    for (let block = 0; block < BLOCKS; block++) {
      for (const command of ['echo', 'rc_screen']) {
        await host.eval("hostBridge.invoke('bench_reset')");
        figures[command].pageMs += await host.eval(sequential(command, perBlock));
        const gaps = await host.eval("hostBridge.invoke('bench_gaps')");
        figures[command].gaps.push(...gaps.map((ns) => ns / 1000));
        const work = await host.eval("hostBridge.invoke('bench_work')");
        figures[command].work.push(...work.map((ns) => ns / 1000));
      }
    }
    for (const command of ['echo', 'rc_screen']) {
      const f = figures[command];
      f.gaps.sort((a, b) => a - b);
      f.calls = perBlock * BLOCKS;
      f.p50 = percentile(f.gaps, 0.5);
      f.p99 = percentile(f.gaps, 0.99);
      f.pageMeanUs = (f.pageMs * 1000) / f.calls;
      f.work.sort((a, b) => a - b);
      f.workP50 = percentile(f.work, 0.5);
      f.burst = await burstRate(host, command);
    }
    return figures;
  } finally {
    await host.stop();
  }
}

async function realApp() {
  const app = await start(APP_BIN, APP_URL, { ready: BRIDGE_READY });
  try {
    await app.eval(sequential('rc_screen', 1000));
    const ms = await app.eval(sequential('rc_screen', CALLS));
    return { pageMeanUs: (ms * 1000) / CALLS, burst: await burstRate(app, 'rc_screen') };
  } finally {
    await app.stop();
  }
}

requireDisplay();
const host = await benchHost();
const app = await realApp();
const us = (v) => `${v.toFixed(1).padStart(8)} µs`;
const rate = (v) => `${Math.round(v).toLocaleString('en-US').padStart(9)} /s`;
const { echo, rc_screen: screen } = host;

console.log(`Bridge round trip from the page, ${screen.calls} sequential calls each`);
console.log('                               p50          p99    page mean      burst');
console.log(`echo (floor), bench host  ${us(echo.p50)}  ${us(echo.p99)}  ${us(echo.pageMeanUs)}  ${rate(echo.burst)}`);
console.log(`rc_screen,    bench host  ${us(screen.p50)}  ${us(screen.p99)}  ${us(screen.pageMeanUs)}  ${rate(screen.burst)}`);
console.log(`rc_screen,    brivana        (no native stamps)  ${us(app.pageMeanUs)}  ${rate(app.burst)}`);
console.log(`time inside the native handler, p50: echo ${echo.workP50.toFixed(1)} µs, rc_screen ${screen.workP50.toFixed(1)} µs`);
const r50 = screen.p50 / echo.p50;
const r99 = screen.p99 / echo.p99;
console.log(`p50 ${screen.p50.toFixed(1)} µs (target ≤ 150 µs): ${verdict(screen.p50 <= 150)}`);
console.log(`p99 ${screen.p99.toFixed(1)} µs (target ≤ 1000 µs): ${verdict(screen.p99 <= 1000)}`);
console.log(`against the floor: p50 ${r50.toFixed(2)}x, p99 ${r99.toFixed(2)}x, burst ${(echo.burst / screen.burst).toFixed(2)}x slower (target ≤ 1.2x): ${verdict(r50 <= 1.2 && r99 <= 1.2)}`);
