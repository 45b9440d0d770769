// Programs the tests start (servers, relays, X servers): each is killed when the test process
// exits, even when a test fails before its own clean-up runs, and is stopped politely otherwise.

const live = new Set();
process.on('exit', () => {
  for (const p of live) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

/** Has the process ended? */
export const ended = (proc) => proc.exitCode !== null || proc.signalCode !== null;

/** Kills proc when the test process exits, unless it has ended by then. Returns proc. */
export function killAtExit(proc) {
  live.add(proc);
  proc.on('exit', () => live.delete(proc));
  return proc;
}

/** Resolves true once proc has ended, or false after ms. */
export function waitExit(proc, ms) {
  if (ended(proc)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

/** SIGTERM, then SIGKILL if proc has not ended within ms. */
export async function stopChild(proc, ms = 5000) {
  if (!proc || ended(proc)) return;
  proc.kill('SIGTERM');
  if (!(await waitExit(proc, ms))) {
    proc.kill('SIGKILL');
    await waitExit(proc, ms);
  }
}
