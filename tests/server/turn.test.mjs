// Relay settings with --turn-url and --turn-secret: time-limited credentials in the REST form, for
// each session; without them no relay is named.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newSession, startServer } from '../harness/server.mjs';
import { turnCredential } from '../harness/turn.mjs';

const SECRET = 'brivana-test-secret';
const URL = 'turn:127.0.0.1:3478';

describe('relay credentials', () => {
  let server;
  before(async () => {
    server = await startServer({
      iceServers: [{ urls: 'stun:127.0.0.1:3478' }],
      args: ['--turn-url', URL, '--turn-secret', SECRET, '--turn-ttl', '600'],
    });
  });
  after(() => server && server.stop());

  it('answers the configured servers plus a relay entry whose credential is the HMAC of "expiry:session"', async () => {
    const { client, id, tech } = await newSession(server);
    const now = Math.floor(Date.now() / 1000);
    for (const opts of [{ auth: client.auth }, { tech, headers: { 'X-CSRF': null } }]) {
      const r = await server.api(`api/ice.php?id=${id}`, undefined, opts);
      assert.equal(r.status, 200);
      assert.equal(r.json.relay, true);
      assert.deepEqual(r.json.iceServers[0], { urls: 'stun:127.0.0.1:3478' });
      const turn = r.json.iceServers[1];
      assert.equal(turn.urls, URL);
      const [expiry, session] = turn.username.split(':');
      assert.equal(session, String(id));
      assert.ok(Number(expiry) >= now + 600 - 5 && Number(expiry) <= now + 600 + 5, `expiry ${expiry}`);
      assert.equal(turn.credential, turnCredential(SECRET, turn.username));
    }
  });

  it('refuses to start with only one of the two settings, or a URL that is not turn:', async () => {
    for (const args of [['--turn-url', URL], ['--turn-secret', SECRET], ['--turn-url', 'http://x', '--turn-secret', SECRET]]) {
      await assert.rejects(startServer({ args }), /turn/i, args.join(' '));
    }
  });
});
