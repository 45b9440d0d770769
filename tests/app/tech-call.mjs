// The technician's side of a call with the application: a room of the session engine in a
// technician page of Debian's Chromium (the page fixtures served by the test server).
/* global makeRoom, micTrack, room -- the technician page fixtures */
import { openTechPage } from '../harness/browser.mjs';
import { waitFor } from './app.mjs';

/**
 * The technician takes session `id` and calls in with a microphone; resolves with the technician's
 * page once the application's room is connected. With a test context `t`, the page's context is
 * closed after that test.
 */
export async function techCallsIn({ app, browser, server, tech, id, t }) {
  await tech.take(id);
  const k = await openTechPage(browser, server, 'tech.html#' + encodeURIComponent(tech.csrf), tech);
  if (t) t.after(() => k.context().close().catch(() => {}));
  await k.evaluate(async (sid) => {
    makeRoom(sid, 'tech');
    await room.setTrack('audio', await micTrack());
    room.start();
  }, id);
  await waitFor(() => app.eval('room.connected'), { what: 'the call', timeout: 60000 });
  return k;
}
