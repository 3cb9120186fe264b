// The fake account service decides whether the agent's enrollment and token
// calls are right; these tests pin down its answers and its strictness.

import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { startFakeAccount } from '../../tools/fake-account.mjs';

const fakes = [];
async function account(options = {}) {
  const f = await startFakeAccount(options);
  fakes.push(f);
  return f;
}
after(async () => {
  for (const f of fakes) await f.close();
});

async function post(f, path, body, contentType = 'application/json') {
  const res = await fetch(`${f.url}${path}`, {
    method: 'POST',
    headers: contentType === null ? {} : { 'Content-Type': contentType },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

describe('enrollment and tokens', () => {
  test('start, 202 until confirmed, 200 with a refresh token that /token accepts', async () => {
    const f = await account();
    const start = await post(f, '/enroll/start', { agent_id: 'agent-1' });
    assert.equal(start.status, 200);
    assert.deepEqual(Object.keys(start.body), ['device_code', 'user_code', 'verification_uri', 'interval', 'expires_in']);
    assert.match(start.body.user_code, /^[A-Z]{4}-[A-Z]{4}$/);
    const poll = () => post(f, '/enroll/poll', { device_code: start.body.device_code });
    assert.equal((await poll()).status, 202);
    assert.equal(f.confirm(start.body.user_code), true);
    const confirmed = await poll();
    assert.equal(confirmed.status, 200);
    assert.equal((await poll()).status, 400, 'a device code serves once');
    const token = await post(f, '/token', { refresh_token: confirmed.body.refresh_token });
    assert.equal(token.status, 200);
    assert.equal(token.body.expires_in, 3600);
    assert.equal(f.isAccessTokenValid(token.body.access_token), true);
    assert.equal(f.isAccessTokenValid('at-forged'), false);
    assert.equal((await post(f, '/token', { refresh_token: 'rt-unknown' })).status, 401);
    const times = f.requests.map((r) => r.at);
    assert.deepEqual([...times].sort((a, b) => a - b), times);
    assert.equal(f.requests[0].text, '{"agent_id":"agent-1"}');
  });

  test('codes confirm themselves after N polls, or through POST /confirm', async () => {
    const f = await account({ autoConfirmAfterPolls: 2 });
    const { body } = await post(f, '/enroll/start', { agent_id: 'a' });
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await post(f, '/enroll/poll', { device_code: body.device_code })).status);
    assert.deepEqual(statuses, [202, 202, 200]);

    const manual = await account();
    const s = await post(manual, '/enroll/start', { agent_id: 'a' });
    assert.equal((await post(manual, '/confirm', { user_code: 'ZZZZ-ZZZZ' })).status, 404);
    assert.equal((await post(manual, '/confirm', { user_code: s.body.user_code.toLowerCase() })).status, 200);
    assert.equal((await post(manual, '/enroll/poll', { device_code: s.body.device_code })).status, 200);
  });

  test('answers can leave members out, rotate the refresh token, or fail on demand', async () => {
    const f = await account({
      start: { interval: undefined, expires_in: undefined },
      poll: { refresh_token: undefined },
      rotate: true,
      refreshTokens: ['rt-seed'],
    });
    const start = await post(f, '/enroll/start', { agent_id: 'a' });
    assert.deepEqual(Object.keys(start.body), ['device_code', 'user_code', 'verification_uri']);
    f.confirm();
    assert.deepEqual((await post(f, '/enroll/poll', { device_code: start.body.device_code })).body, {});

    const first = await post(f, '/token', { refresh_token: 'rt-seed' });
    assert.equal(first.status, 200);
    assert.notEqual(first.body.refresh_token, 'rt-seed');
    assert.equal((await post(f, '/token', { refresh_token: 'rt-seed' })).status, 401, 'a rotated refresh token stops working');
    assert.equal((await post(f, '/token', { refresh_token: first.body.refresh_token })).status, 200);

    f.script('/token', { status: 503, body: { error: 'unavailable' } }, { times: 2 });
    assert.equal((await post(f, '/token', { refresh_token: 'whatever' })).status, 503);
    assert.equal((await post(f, '/token', { refresh_token: 'whatever' })).status, 503);
    assert.equal((await post(f, '/token', { refresh_token: 'whatever' })).status, 401);

    const again = await post(f, '/enroll/start', { agent_id: 'a' });
    f.script('/enroll/poll', { status: 400, body: { error: 'expired_token' } });
    assert.deepEqual(await post(f, '/enroll/poll', { device_code: again.body.device_code }), { status: 400, body: { error: 'expired_token' } });
    assert.equal((await post(f, '/enroll/poll', { device_code: again.body.device_code })).status, 202);
  });

  test('requests of the wrong form are refused with a reason', async () => {
    const f = await account();
    const cases = [
      { name: 'no content type', path: '/enroll/start', body: '{"agent_id":"a"}', type: null, status: 415 },
      { name: 'text content type', path: '/enroll/start', body: '{"agent_id":"a"}', type: 'text/plain', status: 415 },
      { name: 'a charset parameter', path: '/token', body: '{"refresh_token":"r"}', type: 'application/json; charset=utf-8', status: 415 },
      { name: 'not JSON', path: '/enroll/start', body: 'agent_id=a', status: 400 },
      { name: 'an extra member', path: '/enroll/start', body: '{"agent_id":"a","version":"1.0.0"}', status: 400 },
      { name: 'a member of the wrong type', path: '/enroll/poll', body: '{"device_code":7}', status: 400 },
      { name: 'the wrong member', path: '/token', body: '{"token":"r"}', status: 400 },
      { name: 'an array', path: '/token', body: '["r"]', status: 400 },
      { name: 'an unknown device code', path: '/enroll/poll', body: '{"device_code":"nope"}', status: 400 },
    ];
    for (const c of cases) {
      const res = await post(f, c.path, c.body, c.type === undefined ? 'application/json' : c.type);
      assert.equal(res.status, c.status, c.name);
      assert.ok(typeof res.body.error === 'string', c.name);
    }
    const get = await fetch(`${f.url}/token`);
    assert.equal(get.status, 405);
    assert.equal(f.requests.length, cases.length + 1);
  });
});
