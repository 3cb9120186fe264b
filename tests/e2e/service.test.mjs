// The agent as a service, driven through its control pipe: natively a
// systemd-style start (INVOCATION_ID, a notification socket this test
// listens on, the control socket at TW_CONTROL_SOCKET); in the Windows
// build a real Wine service, registered with `sc create`, started with `net
// start` and stopped with `net stop`, whose pipe is reached through
// tests/helpers/ipc_helper.exe (node cannot open a Windows named pipe).
//
// One service start serves the checks of a group in turn: each check
// leaves the agent as the next expects it (enrolled, connected, running).
//
// Wine's ways with services: tests/e2e/services.mjs.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { AGENT_EXE, Fixture, ON_WINE, RUNNER, START_MS, agentPath, delay, fixture } from './harness.mjs';
import { HELPER, PIPE, SystemdHost, WineServiceHost, cleanEnv, run, socketExchange } from './services.mjs';

const GPU = 'E2E GPU <&>';
const MODELS = ['llama3.2:3b', 'qwen2.5:7b'];
const STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ /;

// Every token the fake account service handed out.
function tokensOf(account) {
  return account.requests.flatMap((r) => ['access_token', 'refresh_token'].map((k) => r.response?.[k]).filter((v) => typeof v === 'string'));
}

// The status once the agent reports the session it just made (the broker
// sees the hello a moment before the agent records its welcome).
async function connectedStatus(host) {
  let now;
  for (let i = 0; i < 50; i++) {
    now = await host.control('status');
    if (now.state === 'connected') return now;
    await delay(100);
  }
  return now;
}

describe(ON_WINE ? 'the agent as a Windows service under Wine' : 'the agent as a systemd service', () => {
  const f = new Fixture();
  let ollama;
  let account;
  let broker;
  let host;
  let conn;

  before(async () => {
    ollama = await f.ollama({ models: MODELS });
    account = await f.account({ start: { interval: 1 } });
    broker = await f.broker({ token: (t) => account.isAccessTokenValid(t) });
    const secret = path.join(f.tempDir(), 'secret.json');
    host = ON_WINE ? new WineServiceHost() : new SystemdHost(f);
    if (ON_WINE) {
      // An earlier run's log: the service appends to it.
      fs.mkdirSync(path.dirname(host.logPath), { recursive: true });
      fs.writeFileSync(host.logPath, 'a line from an earlier run\n');
    }
    await host.start({
      TW_BROKER_URL: broker.url,
      TW_AUTH_URL: account.url,
      TW_SECRET_BACKEND: 'file',
      TW_SECRET_FILE: agentPath(secret),
      TW_AGENT_ID: 'agent-service-e2e',
      TW_GPU: GPU,
      // The machine's own GPU's memory would show in the status.
      TW_VRAM_MB: '0',
    });
  });

  after(async () => {
    try {
      await host?.cleanup();
    } finally {
      await f.close();
    }
  });

  test('answers status on its pipe, and agent -status prints the same as one JSON object, then what was lent', async () => {
    // Ready is reported as the agent starts, a moment before it has read
    // its settings.
    let answer;
    for (let i = 0; i < 50; i++) {
      answer = await host.control('status');
      if (answer.gpu) break;
      await delay(100);
    }
    assert.deepEqual(answer, { state: 'unenrolled', gpu: GPU });
    const r = await host.statusCommand();
    assert.equal(r.code, 0, r.stderr);
    const [status, stats, rest] = r.stdout.split('\n');
    assert.equal(status, '{"state":"unenrolled","gpu":"E2E GPU \\u003c\\u0026\\u003e"}');
    assert.match(
      stats,
      /^\{"since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","sessions":0,"served":0,"refused":0,"failed":0,"canceled":0,"chunks":0,"bytes":0,"models":\[\],"connected_s":0\}$/,
    );
    assert.equal(rest, '', 'two lines, each ended');
  });

  test('enroll answers with the page and the code; once confirmed, the agent connects with its models', async () => {
    const answer = await host.control('enroll');
    assert.equal(answer.state, 'connecting');
    assert.equal(answer.verification_uri, `${account.url}/device`);
    assert.equal(answer.user_code, account.enrollment().userCode);
    assert.ok(account.confirm(answer.user_code));
    conn = await broker.waitForAgent({ timeoutMs: 15000 });
    assert.deepEqual(conn.hello.capabilities.models, MODELS);
    assert.equal(conn.hello.capabilities.gpu, GPU);
    assert.deepEqual(await connectedStatus(host), { state: 'connected', gpu: GPU, models: MODELS });
  });

  test('pause ends the broker session and no other starts; resume connects again', async () => {
    const before = broker.connections.length;
    const paused = await host.control('pause');
    assert.equal(paused.state, 'paused');
    const closed = await conn.waitClosed({ timeoutMs: 5000 });
    assert.notEqual(closed.by, 'broker');
    await delay(2000);
    assert.equal(broker.connections.length, before, 'a connection was made while paused');
    assert.equal((await host.control('status')).state, 'paused');
    // Resume leaves the state to the supervisor's next attempt.
    const resumed = await host.control('resume');
    assert.equal(resumed.state, 'paused');
    conn = await broker.waitForAgent({ timeoutMs: 10000 });
    assert.deepEqual(conn.hello.capabilities.models, MODELS);
  });

  test('refresh drops the session and reconnects with the models listed afresh', async () => {
    const fresh = ['llama3.2:3b', 'mistral:7b', 'phi3:mini'];
    ollama.setModels(fresh);
    await host.control('refresh');
    await conn.waitClosed({ timeoutMs: 5000 });
    conn = await broker.waitForAgent({ timeoutMs: 10000 });
    assert.deepEqual(conn.hello.capabilities.models, fresh);
    assert.deepEqual((await connectedStatus(host)).models, fresh);
  });

  test('malformed lines are answered and the connection goes on', { skip: ON_WINE && 'node cannot open a Windows named pipe; the unit tests run these lines over the pipe under Wine' }, async () => {
    const got = await socketExchange(host.socket, '\nstatus\n{"cmd":5}\n{"CMD":"Status"}\r\n{"cmd":"status","x":1}\n');
    const lines = got.split('\n');
    assert.equal(lines.length, 6, got);
    const bad = '{"state":"error","error":"bad request"}';
    assert.deepEqual(lines.slice(0, 4), [bad, bad, bad, '{"state":"error","error":"unknown cmd: Status"}']);
    assert.equal(JSON.parse(lines[4]).state, 'connected');
  });

  test("the pipe's access list grants the interactive users and the service's account", { skip: !ON_WINE && 'a Windows named pipe only; the socket file mode is checked by the unit tests' }, async () => {
    const r = await host.wine(HELPER, 'dacl', PIPE);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    const { dacl, sid } = JSON.parse(r.stdout);
    // Windows runs the service as LocalSystem (S-1-5-18) and maps the
    // generic right to the pipe's full access ("FA"); Wine runs every
    // program, services included, as the prefix's one user (this helper's
    // too) and keeps the generic right as given ("GA").
    assert.equal(dacl, `D:P(A;;GA;;;IU)(A;;GA;;;${sid})`);
  });

  test('a client of another user is refused', { skip: (ON_WINE || process.getuid?.() !== 0) && (ON_WINE ? 'the access list is read back instead' : 'needs root to run a client as another user') }, async () => {
    const root = await host.statusCommand();
    assert.equal(root.code, 0, 'root is always served');
    const nobody = await new Promise((resolve, reject) => {
      const child = spawn(AGENT_EXE, ['-status'], { env: cleanEnv({ TW_CONTROL_SOCKET: host.socket }), uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (err += d));
      child.on('error', reject);
      child.on('close', (code) => resolve({ code, out, err }));
    });
    assert.equal(nobody.code, 1);
    assert.equal(nobody.out, '');
    assert.match(nobody.err, /^\S+Z status: connect \S+agent\.sock: Permission denied\n$/);
  });

  test('stop ends both tasks before the service reports stopped; the log keeps UTC stamps', async () => {
    const code = await host.stop();
    assert.equal(code, 0);
    const lines = host.logLines();
    // The agent's loop returned before the stop was reported.
    assert.equal(lines.at(-1).replace(STAMP, ''), 'agent stopped', lines.slice(-5).join('\n'));
    for (const l of lines) assert.match(l, STAMP, `a log line without its time stamp: ${JSON.stringify(l)}`);
    assert.ok(lines.some((l) => l.endsWith('Tarnwick agent 1.0.0 starting')));
    if (ON_WINE) {
      assert.equal(host.logText().split('\n')[0], 'a line from an earlier run');
      assert.equal(await host.state(), 'STOPPED');
    } else {
      assert.equal(fs.existsSync(host.socket), false, 'the control socket outlived the agent');
      assert.deepEqual(host.notices, ['listening', 'READY=1', 'STOPPING=1']);
      host.agent.assertCleanOutput(tokensOf(account));
    }
    // Nothing answers any more.
    const r = await host.statusCommand();
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, ON_WINE ? /status: open \\\\\.\\pipe\\hearthlink-agent: / : /status: connect \S+: No such file or directory/);
  });
});

describe('the agent in the foreground', () => {
  test('serves no control pipe', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const socket = path.join(f.tempDir(), 'agent.sock');
    const broker = await f.broker();
    const agent = f.agent({ env: { TW_ACCESS_TOKEN: 'e2e-foreground', TW_BROKER_URL: broker.url, TW_CONTROL_SOCKET: socket } });
    await broker.waitForAgent({ timeoutMs: START_MS });
    const r = ON_WINE
      ? await run(RUNNER, [AGENT_EXE, '-status'], { env: cleanEnv() })
      : await run(AGENT_EXE, ['-status'], { env: cleanEnv({ TW_CONTROL_SOCKET: socket }) });
    assert.equal(r.code, 1, r.stdout);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, ON_WINE ? /status: open \\\\\.\\pipe\\hearthlink-agent: / : /status: connect \S+agent\.sock: No such file or directory\n$/);
    assert.equal(fs.existsSync(socket), false);
    agent.assertCleanOutput(['e2e-foreground']);
  });
});

describe('the Windows service under Wine keeps its log to its size', { skip: !ON_WINE && 'natively the service logs to the journal; the unit tests move a file aside on both builds' }, () => {
  const f = new Fixture();
  const MAX = 400;
  let host;
  let broker;

  before(async () => {
    await f.ollama({ models: MODELS });
    // Two answers stream at once in each round.
    broker = await f.broker({ welcome: { max_concurrency: 2 } });
    host = new WineServiceHost();
    // The group before leaves its log behind: this one starts afresh.
    for (const name of ['agent.log', 'agent.log.1', 'agent.log.2', 'agent.log.3']) fs.rmSync(path.join(host.dataDir, name), { force: true });
    await host.start({ TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: 'e2e-service-log', TW_LOG_MAX_BYTES: String(MAX), TW_GPU: GPU, TW_VRAM_MB: '0' });
  });

  after(async () => {
    try {
      await host?.cleanup();
    } finally {
      await f.close();
    }
  });

  test('answers stream whole while the log moves aside; every line is kept whole and in order, three old files at most', async () => {
    // Each round streams an answer, then the broker ends the session: the
    // agent logs the close and its next session, and the log grows.
    // The agent's back-off doubles after each short session (1, 2, 4, 8,
    // 16 s): six rounds take about half a minute and rotate four times.
    const ROUNDS = 6;
    let conn;
    for (let round = 0; round < ROUNDS; round++) {
      conn = await broker.waitForAgent({ timeoutMs: 40000 });
      const answers = [conn.request({ model: MODELS[0] }), conn.request({ model: MODELS[0], op: 'generate', prompt: `round ${round}` })];
      for (const r of answers) {
        await r.wait({ timeoutMs: 10000 });
        assert.equal(r.final.frame.t, 'end', `round ${round}: ${r.final.raw}`);
        assert.ok(r.chunks.length > 1, `round ${round}: ${r.chunks.length} chunk(s)`);
      }
      if (round < ROUNDS - 1) {
        conn.close(1000, 'next round');
        await conn.waitClosed({ timeoutMs: 5000 });
      }
    }
    assert.equal(await host.stop(), 0);

    const names = ['agent.log.3', 'agent.log.2', 'agent.log.1', 'agent.log'];
    assert.ok(!fs.existsSync(path.join(host.dataDir, 'agent.log.4')));
    const lines = [];
    for (const name of names) {
      const file = path.join(host.dataDir, name);
      assert.ok(fs.existsSync(file), `${name}: rotated more than three times, so all four are there`);
      const text = fs.readFileSync(file, 'utf8');
      assert.ok(text.length <= MAX, `${name} holds ${text.length} bytes`);
      assert.ok(text.endsWith('\n'), `${name} ends inside a line`);
      for (const l of text.split('\n').slice(0, -1)) {
        assert.match(l, STAMP, `${name}: a line without its time stamp: ${JSON.stringify(l)}`);
        lines.push(l.replace(STAMP, ''));
      }
    }
    // The oldest files went, so the sessions kept are the last ones, each
    // once, in order; the service's last line is the newest.
    const sessions = lines.map((l) => /^connected: session=dev-(\d+)-/.exec(l)?.[1]).filter(Boolean).map(Number);
    const last = broker.connections.length; // numbered from 1
    assert.ok(sessions.length >= 2, lines.join('\n'));
    assert.deepEqual(sessions, sessions.map((_, i) => last - sessions.length + 1 + i), lines.join('\n'));
    assert.equal(lines.at(-1), 'agent stopped');
  });
});
