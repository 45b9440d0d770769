// A whole support session over HTTP: join, resume, the waiting line, taking, polling with
// cursors, signals between the sides, chat, ending, rating.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { joinClient, newSession, startServer } from '../harness/server.mjs';

let server;
before(async () => { server = await startServer({ company: 'Soporte Prueba', args: ['--join-limit-addr', '1000'] }); });
after(async () => { await server?.stop(); });

const poll = (who, fields = {}) => who.rtc('poll', { after: 0, m_after: 0, f_after: 0, init: 0, ...fields });

describe('join and resume', () => {
  it('joins with a good code and answers the five fields of the saved session', async () => {
    const acct = await server.addTech();
    const tech = await server.techLogin(acct.user, acct.password);
    const { id, code } = await tech.createSession();
    assert.match(code, /^\d{9}$/);

    const r = await server.api('api/app.php', { action: 'join', code, name: '  Rosa Díaz ', platform: 'windows' });
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    assert.equal(String(r.json.id), String(id));
    assert.match(r.json.token, /^[0-9a-f]{64}$/);
    assert.equal(r.json.code, code);
    assert.equal(r.json.company, 'Soporte Prueba');
    assert.equal(r.json.name, 'Rosa Díaz');

    const auth = `${r.json.id}:${r.json.token}`;
    const res = await server.api('api/app.php', { action: 'resume' }, { auth });
    assert.equal(res.status, 200);
    assert.equal(res.json.status, 'waiting');

    // The code is spent: nobody else joins the same session with it.
    const again = await server.api('api/app.php', { action: 'join', code, name: 'Otro', platform: 'windows' });
    assert.equal(again.status, 404);
    assert.equal(again.json.error, 'Código no válido o sesión no disponible.');
  });

  it('refuses bad codes and bad names with a Spanish error', async () => {
    const cases = [
      [{ code: '000000000', name: 'Ana' }, 404, 'Código no válido o sesión no disponible.'],
      [{ code: '12345', name: 'Ana' }, 404, 'Código no válido o sesión no disponible.'],
      [{ code: 'abcdefghi', name: 'Ana' }, 404, 'Código no válido o sesión no disponible.'],
      [{ code: '123456789', name: '   ' }, 400, 'Escribe tu nombre.'],
    ];
    for (const [fields, status, error] of cases) {
      const r = await server.api('api/app.php', { action: 'join', platform: 'windows', ...fields });
      assert.equal(r.status, status, JSON.stringify(fields));
      assert.equal(r.json.ok, false);
      assert.equal(r.json.error, error);
    }
  });

  it('resume reports the final status after the end', async () => {
    const { tech, id, client } = await newSession(server);
    await tech.end(id);
    const r = await server.api('api/app.php', { action: 'resume' }, { auth: client.auth });
    assert.equal(r.status, 200);
    assert.equal(r.json.status, 'ended');
  });
});

describe('waiting line and taking', () => {
  it('gives queue places by join order and moves them up as sessions are taken', async () => {
    const acct = await server.addTech({ name: 'Marta' });
    const tech = await server.techLogin(acct.user, acct.password);
    // Sessions of earlier tests may still wait; places are relative to those.
    const s1 = await tech.createSession();
    const s2 = await tech.createSession();
    const notJoined = await tech.createSession();
    // Joined in the other order than created, within the same second: the join order counts.
    const c2 = await joinClient(server, s2.code, 'Dos');
    const c1 = await joinClient(server, s1.code, 'Uno');
    const p1 = (await poll(c1)).json;
    const p2 = (await poll(c2)).json;
    assert.equal(p1.status, 'waiting');
    assert.ok(p2.queue_pos >= 1);
    assert.equal(p1.queue_pos, p2.queue_pos + 1);
    assert.equal(p1.started, 0);
    assert.equal(p1.tech ?? null, null);

    const q = await tech.queue();
    const ids = q.sessions.map((s) => String(s.id));
    assert.ok(ids.indexOf(String(s2.id)) < ids.indexOf(String(s1.id)));
    const nj = q.sessions.find((s) => String(s.id) === String(notJoined.id));
    assert.equal(nj.client, null);
    assert.equal(nj.queue_pos, 0);

    // A session nobody joined cannot be taken.
    await assert.rejects(tech.take(notJoined.id), (e) => e.res.status === 409);

    // Taking the first in line moves the next one up.
    await tech.take(s2.id);
    assert.equal((await poll(c2)).json.queue_pos, 0);
    assert.equal((await poll(c1)).json.queue_pos, p1.queue_pos - 1);

    const before = Math.floor(Date.now() / 1000);
    const took = await tech.take(s1.id);
    assert.equal(took.status, 'active');
    const a1 = (await poll(c1)).json;
    assert.equal(a1.status, 'active');
    assert.equal(a1.queue_pos, 0);
    assert.equal(a1.tech.name, 'Marta');
    assert.ok(a1.started >= before - 1 && a1.started <= a1.now);

    // Another technician cannot take it again, nor act on it.
    const other = await server.addTech();
    const t2 = await server.techLogin(other.user, other.password);
    await assert.rejects(t2.take(s1.id), (e) => e.res.status === 409);
    assert.equal((await t2.rtc('poll', s1.id, { after: 0 })).status, 403);
    assert.equal((await t2.api('api/tech.php', { action: 'end', id: s1.id })).status, 403);
  });

  it('cancel ends a waiting session as "cancelled" and tells the client', async () => {
    const acct = await server.addTech();
    const tech = await server.techLogin(acct.user, acct.password);
    const { id, code } = await tech.createSession();
    const client = await joinClient(server, code);
    assert.equal((await tech.cancel(id)).status, 'cancelled');
    const p = (await poll(client)).json;
    assert.equal(p.status, 'cancelled');
    assert.deepEqual(p.signals.map((s) => [s.sender, s.type, s.payload]), [['system', 'ended', { status: 'cancelled' }]]);
    // Once over, it stays over.
    assert.equal((await tech.end(id).catch((e) => e.res.json)).ok, false);
    assert.equal((await poll(client)).json.status, 'cancelled');
  });
});

describe('polling, signals and chat', () => {
  it('delivers signals to the other side only, in the order sent, and advances the cursor', async () => {
    const { tech, id, client } = await newSession(server);
    const sent = Array.from({ length: 80 }, (_, i) => ({ type: i % 2 ? 'ice' : 'desc', payload: { pid: 'c1', n: i, c: { candidate: `x${i}` } } }));
    const r = await client.rtc('signal', { signals: sent.slice(0, 40) });
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    assert.equal((await client.rtc('signal', { signals: sent.slice(40) })).status, 200);
    await tech.rtc('signal', id, { signals: [{ type: 'hello', payload: { pid: 't1' } }, { type: 'ack' }] });

    // The client never sees its own signals, only the technician's.
    const cp = (await poll(client)).json;
    assert.deepEqual(cp.signals.map((s) => [s.sender, s.type, s.payload ?? null]), [['tech', 'hello', { pid: 't1' }], ['tech', 'ack', null]]);

    const tp = (await tech.rtc('poll', id, { after: 0, m_after: 0, f_after: 0, init: 1 })).json;
    assert.equal(tp.signals.length, 80);
    assert.deepEqual(tp.signals.map((s) => s.payload.n), sent.map((s) => s.payload.n));
    assert.ok(tp.signals.every((s) => s.sender === 'client'));
    // Payloads come back as sent, down to the order of their fields.
    assert.equal(JSON.stringify(tp.signals[3].payload), JSON.stringify(sent[3].payload));
    assert.ok(tp.cursor > 0);

    // Polling from the cursor gives nothing old; a new signal comes alone; the cursor grows.
    const empty = (await tech.rtc('poll', id, { after: tp.cursor })).json;
    assert.deepEqual(empty.signals, []);
    assert.ok(!empty.cursor || empty.cursor === tp.cursor);
    await client.rtc('signal', { signals: [{ type: 'ctl', payload: { pid: 'c1', data: { t: 'screen', on: true } } }] });
    const next = (await tech.rtc('poll', id, { after: tp.cursor })).json;
    assert.deepEqual(next.signals.map((s) => s.payload.data), [{ t: 'screen', on: true }]);
    assert.ok(next.cursor > tp.cursor);
  });

  it('refuses malformed signal batches and more than 80 records', async () => {
    const { client } = await newSession(server);
    const cases = [
      [{ signals: Array.from({ length: 81 }, () => ({ type: 'ice', payload: {} })) }, 400],
      [{ signals: 'hello' }, 400],
      [{ signals: [{ payload: {} }] }, 400],
      [{ signals: [{ type: 'x'.repeat(100) }] }, 400],
      [{ signals: [{ type: 'ice', payload: [1, 2] }] }, 400],
      [{}, 400],
    ];
    for (const [fields, status] of cases) {
      const r = await client.rtc('signal', fields);
      assert.equal(r.status, status, JSON.stringify(fields).slice(0, 80));
      assert.equal(r.json.ok, false);
      assert.equal(typeof r.json.error, 'string');
    }
  });

  it('returns only messages and files above the cursors, oldest first', async () => {
    const { tech, id, client } = await newSession(server, { clientName: 'Pedro', techName: 'Laura' });
    const ids = [];
    for (const [who, body] of [[client, 'uno'], [tech, 'dos'], [client, 'tres'], [tech, 'cuatro']]) {
      const r = who === client ? await client.rtc('message', { body }) : await tech.rtc('message', id, { body });
      assert.equal(r.status, 200);
      ids.push(r.json.id);
    }
    const all = (await poll(client)).json.messages;
    assert.deepEqual(all.map((m) => [m.sender, m.author, m.body]), [
      ['client', 'Pedro', 'uno'], ['tech', 'Laura', 'dos'], ['client', 'Pedro', 'tres'], ['tech', 'Laura', 'cuatro']]);
    assert.ok(all.every((m) => Number.isInteger(m.at) && m.at > 0));
    for (let i = 1; i < all.length; i++) assert.ok(all[i].id > all[i - 1].id);

    // A client that already holds ids up to the second one (say it saw 5, 9, 7 and kept 9).
    const tail = (await poll(client, { m_after: all[1].id })).json.messages;
    assert.deepEqual(tail.map((m) => m.body), ['tres', 'cuatro']);
    const techSide = (await tech.rtc('poll', id, { m_after: all[3].id, after: 0 })).json;
    assert.deepEqual(techSide.messages, []);

    const empty = await client.rtc('message', { body: '   ' });
    assert.equal(empty.status, 400);
    assert.equal(empty.json.error, 'El mensaje está vacío.');
  });

  it('peer_online follows the other side\'s polls', async () => {
    const { tech, id, client } = await newSession(server);
    assert.equal((await poll(client)).json.peer_online, false);
    await tech.rtc('poll', id, { after: 0 });
    assert.equal((await poll(client)).json.peer_online, true);
    assert.equal((await tech.rtc('poll', id, { after: 0 })).json.peer_online, true);
  });
});

describe('ending and rating', () => {
  it('either side ends; both get one "ended" signal; later signals and messages are refused', async () => {
    for (const ender of ['client', 'tech']) {
      const { tech, id, client } = await newSession(server);
      const techCursor = (await tech.rtc('poll', id, { after: 0 })).json.cursor;
      const r = ender === 'client' ? await client.rtc('end') : await tech.rtc('end', id);
      assert.equal(r.status, 200, ender);
      // Ending twice is harmless and adds no second signal.
      assert.equal((await client.rtc('end')).status, 200);

      for (const [who, p] of [['client', await poll(client)], ['tech', await tech.rtc('poll', id, { after: techCursor })]]) {
        assert.equal(p.json.status, 'ended', who);
        const ended = p.json.signals.filter((s) => s.sender === 'system');
        assert.deepEqual(ended.map((s) => [s.type, s.payload]), [['ended', { status: 'ended' }]], who);
      }
      assert.equal((await client.rtc('message', { body: 'hola' })).status, 409);
      assert.equal((await client.rtc('signal', { signals: [{ type: 'ice', payload: {} }] })).status, 409);
    }
  });

  it('takes one rating from 1 to 5 from the client, only once the session is over', async () => {
    const { tech, id, client } = await newSession(server);
    const early = await client.rtc('rate', { rating: 5, comment: '' });
    assert.equal(early.status, 409);
    await tech.end(id);
    for (const rating of [0, 6, 2.5, '5', null]) {
      const r = await client.rtc('rate', { rating, comment: '' });
      assert.equal(r.status, 400, String(rating));
      assert.equal(r.json.error, 'Calificación no válida.');
    }
    assert.equal((await tech.rtc('rate', id, { rating: 5, comment: '' })).status, 403);
    const ok = await client.rtc('rate', { rating: 4, comment: '' });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.ok, true);
    const twice = await client.rtc('rate', { rating: 5, comment: '' });
    assert.equal(twice.status, 409);
  });

  it('accepts usage reports from the technician only', async () => {
    const { tech, id, client } = await newSession(server);
    assert.equal((await tech.rtc('usage', id, { total: 1000, relay: 200 })).status, 200);
    assert.equal((await tech.rtc('usage', id, { total: -1, relay: 0 })).status, 400);
    assert.equal((await client.rtc('usage', { total: 10, relay: 0 })).status, 403);
    // The report needs the anti-forgery header like every other technician POST.
    const noCsrf = await server.api('api/rtc.php', { action: 'usage', id, role: 'tech', total: 1, relay: 0 },
      { tech, headers: { 'X-CSRF': null } });
    assert.equal(noCsrf.status, 403);
    // And still counts after the end (the final report comes then).
    await tech.end(id);
    assert.equal((await tech.rtc('usage', id, { total: 5, relay: 0 })).status, 200);
  });

  it('answers unknown actions with 400', async () => {
    const { client } = await newSession(server);
    const r = await client.rtc('dance');
    assert.equal(r.status, 400);
    assert.equal(r.json.error, 'Acción desconocida.');
    const a = await server.api('api/app.php', { action: 'dance' });
    assert.equal(a.status, 400);
  });
});
