// Sessions kept in the database file outlive the server process; technicians are added by the
// server's add-tech command with the password on standard input, stored only as a slow hash.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { after, describe, it } from 'node:test';
import { newSession, serverBin, startServer } from '../harness/server.mjs';

const servers = [];
after(async () => {
  for (const s of servers) await s.cleanup();
});

describe('persistence', () => {
  it('keeps sessions, credentials, messages, files and cursors across a restart', async () => {
    const server = await startServer({ persist: true });
    servers.push(server);
    assert.notEqual(server.dbPath, ':memory:');
    const { tech, id, client } = await newSession(server, { techName: 'Nora' });
    await client.rtc('message', { body: 'antes' });
    await client.rtc('signal', { signals: [{ type: 'hello', payload: { pid: 'c1' } }] });
    const before = (await tech.rtc('poll', id, { after: 0 })).json;
    assert.equal(before.signals.length, 1);

    // SIGKILL, not a clean stop: what was answered must already be on disk.
    server.proc.kill('SIGKILL');
    await new Promise((r) => server.proc.once('exit', r));
    await server.restart();

    const resume = await server.api('api/app.php', { action: 'resume' }, { auth: client.auth });
    assert.equal(resume.status, 200);
    assert.equal(resume.json.status, 'active');
    const p = (await client.rtc('poll', { after: 0, m_after: 0, f_after: 0 })).json;
    assert.equal(p.status, 'active');
    assert.equal(p.tech.name, 'Nora');
    assert.ok(p.started > 0);
    assert.deepEqual(p.messages.map((m) => m.body), ['antes']);

    // The technician's sign-in survives too; new signals continue after the old cursor.
    await client.rtc('signal', { signals: [{ type: 'ack', payload: { pid: 'c1' } }] });
    const t = (await tech.rtc('poll', id, { after: before.cursor })).json;
    assert.deepEqual(t.signals.map((s) => s.type), ['ack']);
    assert.ok(t.cursor > before.cursor);

    await tech.end(id);
    await server.restart();
    assert.equal((await client.rtc('rate', { rating: 5, comment: '' })).status, 200);
  });
});

describe('add-tech', () => {
  it('reads the password from standard input and stores no clear text', async () => {
    const server = await startServer({ persist: true });
    servers.push(server);
    const password = 'Contraseña-Muy-Secreta-123';
    const run = (input, ...extra) => spawnSync(serverBin(),
      ['add-tech', '--db', server.dbPath, '--user', 'carla', '--name', 'Carla Ruiz', ...extra],
      { input, encoding: 'utf8', timeout: 60000 });

    const added = run(password + '\n');
    assert.equal(added.status, 0, added.stderr);
    assert.ok(!added.stdout.includes(password));
    const tech = await server.techLogin('carla', password);
    assert.equal(tech.name, 'Carla Ruiz');

    for (const f of [server.dbPath, server.dbPath + '-wal']) {
      if (fs.existsSync(f)) assert.ok(!fs.readFileSync(f).includes(Buffer.from(password)), f);
    }

    // Too short, or nothing on standard input: refused, nothing changes.
    assert.notEqual(run('corta\n').status, 0);
    assert.notEqual(run('').status, 0);
    assert.notEqual(run(password + '\n', '--bogus').status, 0);

    // Running it again for the same login sets a new password and ends the old sign-ins.
    assert.equal(run('Otra-Clave-456\n').status, 0);
    const old = await server.api('api/tech.php', { action: 'create' }, { tech });
    assert.equal(old.status, 401);
    await assert.rejects(server.techLogin('carla', password));
    await server.techLogin('carla', 'Otra-Clave-456');
  });

  it('refuses to listen beyond loopback unless told to', () => {
    const r = spawnSync(serverBin(), ['--host', '0.0.0.0', '--port', '0', '--db', ':memory:'], { encoding: 'utf8', timeout: 30000 });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /non-loopback/);
  });
});
