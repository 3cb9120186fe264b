// Enrollment and tokens end to end: the console enrollment against the fake
// account service, a running agent that picks up an enrollment without a
// restart, and the token exchange that a rejected access token triggers.
// The secret store is the encrypted file in a fresh folder, forced so that
// the run does not depend on the machine's keyring.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { RUNNER, START_MS, agentPath, delay, fixture } from './harness.mjs';

const NOT_ENROLLED_START = "device not enrolled — run 'agent -enroll' or use the tray's Connect action";
const NOT_ENROLLED_WAITING =
  'not enrolled — waiting for enrollment (retrying quietly every second; this line repeats at most every 10m0s)';
const ENROLL_COMPLETE = 'enrollment complete — start the agent (service or manual) to connect';

function secretSettings(f, account, agentId) {
  const secret = path.join(f.tempDir(), 'tarnwick', 'secret.json');
  return {
    secret,
    env: {
      TW_AUTH_URL: account.url,
      TW_SECRET_BACKEND: 'file',
      TW_SECRET_FILE: agentPath(secret),
      TW_AGENT_ID: agentId,
    },
  };
}

const storeLine = (secret) => `secret store: encrypted file ${agentPath(secret)} (forced)`;

function codeScreen(account) {
  const e = account.enrollment();
  return `\n=== Link this device to your Corvane account ===\n  1) Open: ${account.url}/device\n  2) Enter code: ${e.userCode}\n\n`;
}

// Every token the fake account service handed out.
function tokensOf(account) {
  const out = [];
  for (const r of account.requests) {
    const body = r.response;
    if (body && typeof body === 'object') {
      for (const key of ['access_token', 'refresh_token']) if (typeof body[key] === 'string') out.push(body[key]);
    }
  }
  return out;
}

describe('console enrollment', () => {
  test('shows the code, polls at the given interval, stores the token; a second run contacts nothing', async (t) => {
    const f = fixture(t);
    const account = await f.account({ start: { interval: 2 } });
    const { secret, env } = secretSettings(f, account, 'agent-enroll-1');
    const enroll = f.agent({ args: ['-enroll'], env });

    const start = await account.waitForRequest({ path: '/enroll/start' }, { timeoutMs: START_MS });
    assert.equal(start.text, '{"agent_id":"agent-enroll-1"}');
    const screen = codeScreen(account);
    await enroll.waitStdout((s) => s.length >= screen.length, { what: 'the code' });
    assert.equal(enroll.stdout, screen);

    const poll1 = await account.waitForRequest({ path: '/enroll/poll' }, { timeoutMs: 4000 });
    assert.equal(poll1.status, 202);
    assert.equal(poll1.text, JSON.stringify({ device_code: account.enrollment().deviceCode }));
    account.confirm();
    const exit = await enroll.waitExit({ timeoutMs: 5000 });
    assert.equal(exit.code, 0, enroll.tail());
    const polls = account.requests.filter((r) => r.path === '/enroll/poll');
    assert.equal(polls.length, 2);
    assert.equal(polls[1].status, 200);
    for (const [a, b] of [[start, polls[0]], [polls[0], polls[1]]]) {
      const gap = (b.at - a.at) / 1000;
      assert.ok(Math.abs(gap - 2) <= 0.5, `polls ${gap.toFixed(2)} s apart, expected 2 s (the start answer's interval)`);
    }
    assert.deepEqual(enroll.texts(), [storeLine(secret), 'device enrolled', ENROLL_COMPLETE]);

    // The file holds the token sealed (16 bytes of tag), never in clear.
    const refresh = account.enrollment().refreshToken;
    const text = fs.readFileSync(secret, 'utf8');
    assert.ok(!text.includes(refresh));
    const envelope = JSON.parse(text);
    assert.deepEqual(Object.keys(envelope), ['v', 'salt', 'nonce', 'ct']);
    assert.equal(envelope.v, 1);
    assert.equal(Buffer.from(envelope.salt, 'base64').length, 16);
    assert.equal(Buffer.from(envelope.nonce, 'base64').length, 12);
    assert.equal(Buffer.from(envelope.ct, 'base64').length, Buffer.byteLength(refresh) + 16);
    enroll.assertCleanOutput(tokensOf(account));

    const requestsBefore = account.requests.length;
    const again = f.agent({ args: ['-enroll'], env, name: 'second agent -enroll' });
    const exit2 = await again.waitExit({ timeoutMs: START_MS });
    assert.equal(exit2.code, 0, again.tail());
    assert.equal(again.stdout, '');
    assert.deepEqual(again.texts(), [storeLine(secret), ENROLL_COMPLETE]);
    assert.equal(account.requests.length, requestsBefore, 'the second run contacted the account service');
    assert.equal(fs.readFileSync(secret, 'utf8'), text, 'the stored token was left as it was');
    again.assertCleanOutput(tokensOf(account));
  });

  test('an interrupt while waiting for the user: "enrollment failed: context canceled", exit status 1, nothing stored', async (t) => {
    const f = fixture(t);
    const account = await f.account({ start: { interval: 5 } });
    const { secret, env } = secretSettings(f, account, 'agent-enroll-2');
    const enroll = f.agent({ args: ['-enroll'], env });
    await enroll.waitStdout((s) => s.includes('Enter code:') && s.endsWith('\n\n'), { timeoutMs: START_MS, what: 'the code' });
    enroll.signal('SIGINT');
    const exit = await enroll.waitExit({ timeoutMs: 3000 });
    assert.equal(exit.code, 1);
    assert.equal(enroll.texts().at(-1), 'enrollment failed: context canceled');
    assert.deepEqual(enroll.linesMatching('device enrolled'), []);
    assert.equal(fs.existsSync(secret), false);
    assert.equal(account.requests.filter((r) => r.path === '/enroll/poll').length, 0);
    enroll.assertCleanOutput();
  });
});

// A normal user's enrollment into a folder that is not the agent's own (a
// shared one such as /tmp): only the file is locked down, the folder keeps
// its mode, and the enrollment completes once the code is confirmed.
describe('console enrollment as a normal user', () => {
  const canSwitchUser = !RUNNER && process.platform !== 'win32' && process.getuid?.() === 0;
  test('into a shared folder: completes, the folder keeps its mode, the file is owner-only', { skip: canSwitchUser ? false : 'needs root natively, to run the agent as another user' }, async (t) => {
    const f = fixture(t);
    const account = await f.account({ start: { interval: 1 } });
    const top = f.tempDir();
    fs.chmodSync(top, 0o755);
    const shared = path.join(top, 'shared');
    fs.mkdirSync(shared);
    fs.chmodSync(shared, 0o1777);
    const secret = path.join(shared, 'secret.json');
    const env = { TW_AUTH_URL: account.url, TW_SECRET_BACKEND: 'file', TW_SECRET_FILE: secret, TW_AGENT_ID: 'agent-normal-user' };
    // nobody: uid and gid 65534 on Debian.
    const enroll = f.agent({ args: ['-enroll'], env, user: { uid: 65534, gid: 65534 } });
    await account.waitForRequest({ path: '/enroll/start' }, { timeoutMs: START_MS });
    account.confirm();
    const exit = await enroll.waitExit({ timeoutMs: 10000 });
    assert.equal(exit.code, 0, enroll.tail());
    assert.equal(enroll.texts().at(-1), ENROLL_COMPLETE);
    assert.equal(fs.statSync(shared).mode & 0o7777, 0o1777);
    const st = fs.statSync(secret);
    assert.equal(st.mode & 0o777, 0o600);
    assert.equal(st.uid, 65534);
  });
});

describe('the running agent and its tokens', () => {
  test('starts unenrolled, waits quietly, and connects within about a second of a concurrent enrollment', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const account = await f.account({ start: { interval: 1 } });
    const broker = await f.broker({ token: (token) => account.isAccessTokenValid(token), welcome: { session: 'e2e-enrolled' } });
    const { secret, env } = secretSettings(f, account, 'agent-enroll-3');
    const agent = f.agent({ env: { ...env, TW_BROKER_URL: broker.url } });

    await agent.waitLine(NOT_ENROLLED_WAITING, { timeoutMs: START_MS });
    // Several quiet attempts, every second, with no further line.
    await delay(2500);
    assert.deepEqual(agent.texts(), [
      'Tarnwick agent 1.0.0 starting',
      'ollama: http://127.0.0.1:11434',
      storeLine(secret),
      NOT_ENROLLED_START,
      NOT_ENROLLED_WAITING,
    ]);
    assert.equal(broker.connections.length, 0, 'no connection while not enrolled');
    assert.equal(account.requests.length, 0, 'no token exchange while nothing is stored');

    const enroll = f.agent({ args: ['-enroll'], env, name: 'agent -enroll' });
    await account.waitForRequest({ path: '/enroll/poll' }, { timeoutMs: START_MS });
    account.confirm();
    const stored = await enroll.waitLine('device enrolled', { timeoutMs: 4000 });
    const conn = await broker.waitForAgent({ timeoutMs: 5000 });
    const after = (conn.helloRecord.mono - stored.mono) / 1000;
    t.diagnostic(`connected ${after.toFixed(2)} s after the token was stored`);
    assert.ok(after < 2, `connected ${after.toFixed(2)} s after the token was stored, expected about 1 s`);
    assert.equal((await enroll.waitExit()).code, 0);

    const exchanges = account.requests.filter((r) => r.path === '/token');
    assert.equal(exchanges.length, 1);
    assert.equal(exchanges[0].text, JSON.stringify({ refresh_token: account.enrollment().refreshToken }));
    assert.equal(conn.hello.token, exchanges[0].response.access_token);
    assert.equal(conn.hello.agent_id, 'agent-enroll-3');
    await agent.waitLine('connected: session=e2e-enrolled max_concurrency=1');
    assert.equal(agent.linesMatching(NOT_ENROLLED_START).length, 1);
    assert.equal(agent.linesMatching(NOT_ENROLLED_WAITING).length, 1);
    assert.deepEqual(agent.linesMatching(/^tunnel closed/), [], 'not-enrolled attempts are not logged as closed tunnels');
    agent.assertCleanOutput(tokensOf(account));
    enroll.assertCleanOutput(tokensOf(account));
  });

  test('a 4401 makes exactly one token exchange, with the rotated refresh token; the next hello carries the new access token', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const account = await f.account({ start: { interval: 1 }, autoConfirmAfterPolls: 0, rotate: true });
    const broker = await f.broker({ token: (token) => account.isAccessTokenValid(token) });
    const { env } = secretSettings(f, account, 'agent-enroll-4');
    const enroll = f.agent({ args: ['-enroll'], env });
    assert.equal((await enroll.waitExit({ timeoutMs: START_MS })).code, 0, enroll.tail());
    const enrolled = account.enrollment().refreshToken;

    const agent = f.agent({ env: { ...env, TW_BROKER_URL: broker.url } });
    const first = await broker.waitForAgent({ timeoutMs: START_MS });
    let exchanges = account.requests.filter((r) => r.path === '/token');
    assert.equal(exchanges.length, 1);
    assert.equal(exchanges[0].json.refresh_token, enrolled);
    assert.equal(first.hello.token, exchanges[0].response.access_token);

    first.close(4401, 'invalid token');
    const second = await broker.waitForAgent({ timeoutMs: 5000 });
    exchanges = account.requests.filter((r) => r.path === '/token');
    assert.equal(exchanges.length, 2);
    assert.equal(exchanges[1].json.refresh_token, exchanges[0].response.refresh_token, 'the rotated refresh token is the one used');
    assert.equal(exchanges[1].status, 200);
    assert.equal(second.hello.token, exchanges[1].response.access_token);
    assert.notEqual(second.hello.token, first.hello.token);

    await delay(1000);
    assert.equal(account.requests.filter((r) => r.path === '/token').length, 2, 'a fresh access token is used without another exchange');
    assert.deepEqual(agent.linesMatching(/^token refresh failed/), []);
    agent.assertCleanOutput(tokensOf(account));
    enroll.assertCleanOutput(tokensOf(account));
  });
});
