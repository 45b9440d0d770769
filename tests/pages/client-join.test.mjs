// The join panel of the real client page: code formatting, the checks and their order, the join
// request, the saved session and the resume at start-up, against the reference server.
/* global room:writable -- the client page's own names */

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { joinClient, newSession } from '../harness/server.mjs';
import { sessionStack } from './fixtures/pages.mjs';
import { isHidden, joinThroughPanel, openClientPage, textOf, waitInPage } from './fixtures/client.mjs';

const stack = sessionStack();

test('the code field groups digits as they are typed or pasted', async (t) => {
  const { page } = await openClientPage(t, stack, { server: stack.server.url });
  const field = page.locator('#code');

  // Typed one by one, each key an input event.
  const seen = [];
  for (const d of '1234567890') {
    await field.press(d);
    seen.push(await field.inputValue());
  }
  assert.deepEqual(seen, ['1', '12', '123', '123 4', '123 45', '123 456', '123 456 7', '123 456 78',
    '123 456 789', '123 456 789'], 'a tenth digit cannot be typed');

  // Text put in at once (as a paste does), then one input event.
  const cases = [
    ['12', '12'],
    ['123', '123'],
    ['1234', '123 4'],
    ['1234567', '123 456 7'],
    ['123-456-789', '123 456 789'],
    ['12a3', '123'],
    [' 98 7x65-4', '987 654'],
    // The field keeps 11 characters of a longer paste before the digits are taken.
    ['12-34-56-78-90', '123 456 78'],
    ['', ''],
  ];
  for (const [typed, shown] of cases) {
    await field.fill('');
    await field.focus();
    await page.keyboard.insertText(typed);
    assert.equal(await field.inputValue(), shown, `after ${JSON.stringify(typed)}`);
  }

  // An unchanged field keeps its caret where the person put it.
  await field.fill('');
  await page.keyboard.insertText('123 456');
  await page.evaluate(() => {
    const f = document.getElementById('code');
    f.setSelectionRange(2, 2);
    f.dispatchEvent(new Event('input'));
  });
  assert.equal(await page.evaluate(() => document.getElementById('code').selectionStart), 2);
});

test('join checks run in order, show only the first failure, and store the server first', async (t) => {
  const { page, reqs } = await openClientPage(t, stack, { server: stack.server.url });
  const rows = [
    // code, name, consent, server field, message
    { code: '12345678', name: '', consent: false, server: 'http://127.0.0.1:9/', msg: 'El código debe tener 9 números.' },
    { code: '1234567890', name: 'Ana', consent: true, server: 'http://127.0.0.1:9///', msg: 'El código debe tener 9 números.' },
    { code: '123 456 789', name: '   ', consent: false, server: '', msg: 'Escribe tu nombre.' },
    { code: '123456789', name: ' Ana ', consent: false, server: '  http://127.0.0.1:10 ', msg: 'Necesitamos tu autorización para continuar.' },
  ];
  for (const r of rows) {
    await page.evaluate((row) => {
      document.getElementById('code').value = row.code;
      document.getElementById('name').value = row.name;
      document.getElementById('consent').checked = row.consent;
      document.getElementById('server').value = row.server;
    }, r);
    await page.click('#btnJoin');
    assert.equal(await textOf(page, 'joinErr'), r.msg, JSON.stringify(r));
    assert.equal(await isHidden(page, 'joinErr'), false);
    const stored = await page.evaluate(() => [localStorage.getItem('bv_server'), SERVER, BV.base, localStorage.getItem('bv_name')]);
    const expected = r.server.trim().replace(/\/+$/, '') || 'http://127.0.0.1:8787';
    assert.deepEqual(stored, [expected, expected, expected, null], 'server stored before the checks, name not yet');
  }
  assert.equal(reqs.app.length, 0, 'no request for a refused attempt');
  assert.equal(await page.evaluate(() => document.getElementById('btnJoin').disabled), false);
});

test('a join sends "windows" without authorisation, saves the session and opens the session screen', async (t) => {
  const acct = await stack.server.addTech({ name: 'Marta' });
  const tech = await stack.server.techLogin(acct.user, acct.password);
  const { code } = await tech.createSession();
  const { page, reqs } = await openClientPage(t, stack, { server: 'http://127.0.0.1:1' });
  // A stale authorisation from before must not travel with the join.
  await page.evaluate(() => { AUTH = '999:stale'; });
  await setServer(page, stack.server.url + '//');
  await joinThroughPanel(page, code.replace(/(\d{3})(\d{3})/, '$1-$2-'), '  Ana Pérez ');
  await waitInPage(page, () => !document.getElementById('panelSession').hidden, undefined, { what: 'session panel' });

  const join = reqs.app.of('join');
  assert.equal(join.length, 1);
  assert.deepEqual(join[0].body, { action: 'join', code, name: 'Ana Pérez', platform: 'windows' });
  assert.equal(join[0].headers['x-client-auth'], undefined);
  assert.equal(join[0].headers['x-brivana'], '1');

  const state = await page.evaluate(() => ({
    saved: JSON.parse(localStorage.getItem('bv_sess')),
    name: localStorage.getItem('bv_name'),
    server: localStorage.getItem('bv_server'),
    auth: AUTH,
    title: document.getElementById('title').textContent,
    sub: document.getElementById('sub').textContent,
    panels: ['panelJoin', 'panelSession', 'panelEnded'].map((id) => document.getElementById(id).hidden),
    btn: document.getElementById('btnJoin').disabled,
  }));
  assert.deepEqual(Object.keys(state.saved), ['id', 'token', 'code', 'company', 'name']);
  assert.equal(state.saved.name, 'Ana Pérez');
  assert.equal(state.auth, `${state.saved.id}:${state.saved.token}`);
  assert.equal(state.name, 'Ana Pérez');
  assert.equal(state.server, stack.server.url);
  assert.equal(state.title, state.saved.company || 'Brivana');
  assert.equal(state.sub, stack.server.url.replace(/^http:\/\//, ''));
  assert.deepEqual(state.panels, [true, false, true]);
  assert.equal(state.btn, true);
  // The room polls with the new credential.
  await waitInPage(page, () => room && room.status === 'waiting', undefined, { what: 'first poll' });
  assert.equal(reqs.rtc.of('poll')[0].headers['x-client-auth'], state.auth);
});

test('a refused or unanswered join shows why and lets the person try again', async (t) => {
  const { page, reqs } = await openClientPage(t, stack, { server: stack.server.url });
  await joinThroughPanel(page, '000 000 000', 'Ana');
  await waitInPage(page, () => !document.getElementById('joinErr').hidden, undefined, { what: 'error box' });
  const refused = await textOf(page, 'joinErr');
  const answer = await stack.server.api('api/app.php', { action: 'join', code: '000000000', name: 'Ana', platform: 'windows' });
  assert.equal(refused, answer.json.error, 'the server\'s own text');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('btnJoin').disabled, AUTH, localStorage.getItem('bv_sess'),
    localStorage.getItem('bv_name')]), [false, null, null, 'Ana']);
  assert.equal(reqs.app.of('join').length, 1);

  // Nobody listens on the port: the browser's own message, or "Sin conexión" when it has none.
  await setServer(page, 'http://127.0.0.1:9');
  await page.click('#btnJoin');
  await waitInPage(page, () => !document.getElementById('btnJoin').disabled && document.getElementById('joinErr').textContent !== '',
    undefined, { what: 'network failure shown' });
  const text = await textOf(page, 'joinErr');
  assert.ok(text.length > 0 && text !== refused, text);
  await page.evaluate(() => { BV.api = () => Promise.reject(Object.assign(new Error(''), { network: true })); });
  await page.click('#btnJoin');
  await waitInPage(page, () => document.getElementById('joinErr').textContent === 'Sin conexión', undefined, { what: 'Sin conexión' });
});

test('a saved session resumes or is dropped according to the server', async (t) => {
  const s = await newSession(stack.server);
  const waiting = await (async () => {
    const acct = await stack.server.addTech();
    const tech = await stack.server.techLogin(acct.user, acct.password);
    const { id, code } = await tech.createSession();
    return { tech, id, client: await joinClient(stack.server, code) };
  })();
  const ended = await newSession(stack.server);
  await ended.tech.end(ended.id);
  const cancelled = await (async () => {
    const acct = await stack.server.addTech();
    const tech = await stack.server.techLogin(acct.user, acct.password);
    const { id, code } = await tech.createSession();
    const client = await joinClient(stack.server, code);
    await tech.cancel(id);
    return { client };
  })();
  const savedOf = (c, company) => JSON.stringify({ id: c.id, token: c.token, code: c.code, company, name: c.name });

  const rows = [
    { what: 'active', saved: savedOf(s.client, 'Soporte Uno'), server: stack.server.url, resumes: true, title: 'Soporte Uno' },
    { what: 'waiting', saved: savedOf(waiting.client, ''), server: stack.server.url, resumes: true, title: 'Brivana' },
    { what: 'ended', saved: savedOf(ended.client, 'X'), server: stack.server.url, resumes: false },
    { what: 'cancelled', saved: savedOf(cancelled.client, 'X'), server: stack.server.url, resumes: false },
    { what: 'unreachable', saved: savedOf(s.client, 'X'), server: 'http://127.0.0.1:9', resumes: false },
  ];
  for (const row of rows) {
    const { page, reqs } = await openClientPage(t, stack, { server: row.server, storage: { bv_sess: row.saved } });
    await waitFor(() => reqs.app.of('resume').some((r) => r.doneAt !== undefined), row.what);
    const req = reqs.app.of('resume')[0];
    assert.deepEqual(req.body, { action: 'resume' }, row.what);
    const saved = JSON.parse(row.saved);
    if (row.what !== 'unreachable') assert.equal(req.headers['x-client-auth'], `${saved.id}:${saved.token}`);
    if (row.resumes) {
      await waitInPage(page, () => !document.getElementById('panelSession').hidden, undefined, { what: row.what });
      assert.equal(await textOf(page, 'title'), row.title);
      assert.equal(await page.evaluate(() => localStorage.getItem('bv_sess')), row.saved, 'kept as stored');
      assert.equal(await page.evaluate(() => room.sid), saved.id);
    } else {
      await waitInPage(page, () => localStorage.getItem('bv_sess') === null, undefined, { what: row.what + ' drops the session' });
      assert.deepEqual(await page.evaluate(() => [AUTH, document.getElementById('panelJoin').hidden,
        document.getElementById('panelSession').hidden, room]), [null, false, true, null], row.what);
      assert.equal(await isHidden(page, 'joinErr'), true, 'nothing shown');
    }
  }
});

test('a saved session that is not JSON is left alone and asks nothing', async (t) => {
  const { page, reqs } = await openClientPage(t, stack, { server: stack.server.url, storage: { bv_sess: '{no es json', bv_name: 'Rosa' } });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(reqs.app.length, 0);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('bv_sess'), AUTH,
    document.getElementById('name').value, document.getElementById('server').value]), ['{no es json', null, 'Rosa', stack.server.url]);
});

test('a join started while the resume is out is not undone by the resume', async (t) => {
  const acct = await stack.server.addTech();
  const tech = await stack.server.techLogin(acct.user, acct.password);
  const { code } = await tech.createSession();
  let release;
  const held = new Promise((r) => { release = r; });
  const { page, reqs } = await openClientPage(t, stack, {
    server: stack.server.url,
    storage: { bv_sess: JSON.stringify({ id: 424242, token: 'caducado', code: '1', company: 'Vieja', name: 'A' }) },
    // The old session's resume is held back until the join has finished.
    async beforeLoad(p) {
      await p.route('**/api/app.php', async (route) => {
        if (route.request().postDataJSON()?.action === 'resume') await held;
        await route.continue();
      });
    },
  });
  await joinThroughPanel(page, code, 'Ana');
  await waitInPage(page, () => room && room.status === 'waiting', undefined, { what: 'joined session polling' });
  const joined = await page.evaluate(() => [localStorage.getItem('bv_sess'), AUTH]);
  release();
  await waitFor(() => reqs.app.of('resume')[0]?.status !== undefined, 'the resume answer');
  assert.ok(reqs.app.of('resume')[0].status >= 400, 'the old session is refused');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('bv_sess'), AUTH]), joined);
  assert.equal(await page.evaluate(() => document.getElementById('title').textContent), JSON.parse(joined[0]).company || 'Brivana');
});

async function waitFor(fn, what) {
  const end = Date.now() + 30000;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The server field sits in the closed "Servidor" section: open it as the person would.
async function setServer(page, value) {
  if (!(await page.evaluate(() => document.querySelector('details.srv').open))) await page.click('details.srv summary');
  await page.fill('#server', value);
}
