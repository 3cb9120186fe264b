// The dev broker judges the agent: these tests make sure its verdicts are
// right, so that a broken check never passes a faulty agent or fails a good one.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';
import WebSocket from 'ws';
import { startBroker, startFront } from '../../tools/devbroker.mjs';

const DEVBROKER = fileURLToPath(new URL('../../tools/devbroker.mjs', import.meta.url));

function hello(token = 'tok-123', extra = {}) {
  return {
    t: 'hello',
    protocol: 1,
    token,
    agent_id: '00000000-0000-0000-0000-000000000000',
    agent_version: '1.0.0',
    capabilities: { models: ['llama3.2:3b'], gpu: 'test gpu', vram_mb: 0, max_concurrency: 1 },
    ...extra,
  };
}

// A minimal agent: connects, sends its hello and collects what the broker sends.
async function fakeAgent(url, helloFrame = hello()) {
  const ws = new WebSocket(url);
  const received = [];
  const waiting = [];
  ws.on('message', (data) => {
    received.push(data.toString());
    for (const w of waiting.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  await once(ws, 'open');
  ws.send(typeof helloFrame === 'string' ? helloFrame : JSON.stringify(helloFrame) + '\n');
  return {
    ws,
    received,
    closed,
    send: (text, opts) => ws.send(text, opts),
    // Resolves with the n-th message (0-based) once it has arrived.
    async message(n, timeoutMs = 2000) {
      const deadline = Date.now() + timeoutMs;
      while (received.length <= n) {
        if (Date.now() > deadline) throw new Error(`no message #${n} within ${timeoutMs} ms (got ${JSON.stringify(received)})`);
        await new Promise((resolve) => {
          waiting.push(resolve);
          setTimeout(resolve, 20);
        });
      }
      return received[n];
    },
  };
}

const brokers = [];
async function broker(options) {
  const b = await startBroker(options);
  brokers.push(b);
  return b;
}
after(async () => {
  for (const b of brokers) await b.close();
});

describe('hello and welcome', () => {
  test('welcome members are configurable and can be left out', async () => {
    const b = await broker({ welcome: { session: 's-1', max_concurrency: 3, heartbeat_ms: undefined } });
    const agent = await fakeAgent(b.url);
    const welcome = JSON.parse(await agent.message(0));
    assert.deepEqual(welcome, { t: 'welcome', session: 's-1', max_concurrency: 3, req_timeout_ms: 120000 });
    const conn = await b.waitForAgent();
    assert.equal(conn.hello.agent_version, '1.0.0');
    assert.equal(conn.helloSummary.token, undefined, 'the status summary must not carry the token');
    assert.equal(conn.helloSummary.token_length, 7);
    assert.deepEqual(conn.violations, []);
    agent.ws.close();
  });

  test('an undecodable welcome is sent byte for byte; none at all is possible', async () => {
    const b = await broker({ welcome: 'not json at all' });
    const agent = await fakeAgent(b.url);
    assert.equal(await agent.message(0), 'not json at all');
    b.setWelcome(null);
    const silent = await fakeAgent(b.url);
    const conn = await b.connections[1].waitWelcomed();
    assert.equal(conn.welcomeText, null);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(silent.received, []);
    agent.ws.close();
    silent.ws.close();
  });

  test('a token other than the expected one is closed with 4401', async () => {
    const cases = [
      { expected: 'good', sent: 'bad', accepted: false },
      { expected: 'good', sent: 'good', accepted: true },
      { expected: (t) => t.startsWith('at-'), sent: 'at-1', accepted: true },
      { expected: async () => false, sent: 'at-1', accepted: false },
    ];
    for (const c of cases) {
      const b = await broker({ token: c.expected });
      const agent = await fakeAgent(b.url, hello(c.sent));
      if (c.accepted) {
        assert.equal(JSON.parse(await agent.message(0)).t, 'welcome', `token ${c.sent}`);
        agent.ws.close();
      } else {
        assert.equal((await agent.closed).code, 4401, `token ${c.sent}`);
        assert.deepEqual(agent.received, []);
      }
    }
  });

  test('a first frame that is not a protocol 1 hello is refused and flagged', async () => {
    const logged = [];
    const b = await broker({ log: (line) => logged.push(line), printFrames: true });
    for (const first of [JSON.stringify(hello('sekrit-1', { protocol: 2 })) + '\n', '{"t":"ping"}\n', 'sekrit-2 is garbage']) {
      const agent = await fakeAgent(b.url, first);
      const { code } = await agent.closed;
      assert.equal(code, 1002, first);
    }
    assert.equal(b.violations.filter((v) => v.kind === 'bad_hello').length, 3);
    assert.ok(logged.length > 0);
    assert.deepEqual(logged.filter((l) => l.includes('sekrit')), [], 'whatever the first frame holds, no token is logged');
  });

  test('a hello with members out of order or of the wrong type is flagged but served', async () => {
    const b = await broker();
    const h = hello();
    const { capabilities, ...rest } = h;
    const agent = await fakeAgent(b.url, JSON.stringify({ capabilities: { ...capabilities, models: 'x' }, ...rest }) + '\n');
    await agent.message(0);
    const conn = b.connections[0];
    assert.deepEqual(
      conn.violations.map((v) => v.kind),
      ['shape', 'shape'],
    );
    agent.ws.close();
  });
});

describe('frames after the welcome', () => {
  const chunk = (id, delta = '{"response":"a"}') => `{"t":"chunk","id":"${id}","delta":${delta}}\n`;
  const end = (id) => `{"t":"end","id":"${id}","usage":{"prompt_tokens":1,"eval_tokens":2,"total_duration_ns":3,"eval_duration_ns":4}}\n`;
  const err = (id, code = 'timeout') => `{"t":"err","id":"${id}","code":"${code}","message":"x"}\n`;

  const cases = [
    { name: 'a well-formed stream', frames: [chunk('r1'), chunk('r1'), end('r1')], kinds: [] },
    { name: 'an err as the final frame', frames: [chunk('r1'), err('r1')], kinds: [] },
    { name: 'HTML-safe escapes', frames: [chunk('r1', '{"a":"\\u003cb\\u003e \\u0026 \\u2028"}'), end('r1')], kinds: [] },
    { name: 'no line feed', frames: [chunk('r1').trimEnd(), end('r1')], kinds: ['frame'] },
    { name: 'two line feeds', frames: [chunk('r1') + '\n', end('r1')], kinds: ['frame'] },
    { name: 'CR LF', frames: [chunk('r1').replace('\n', '\r\n'), end('r1')], kinds: ['frame'] },
    { name: 'not an object', frames: ['["chunk"]\n', end('r1')], kinds: ['frame'] },
    { name: 'not JSON', frames: ['{"t":"chunk",\n', end('r1')], kinds: ['frame'] },
    { name: 'a binary message', frames: [[chunk('r1'), { binary: true }], end('r1')], kinds: ['binary'] },
    { name: 'blanks between tokens', frames: ['{"t":"chunk", "id":"r1","delta":{}}\n', end('r1')], kinds: ['not_compact'] },
    { name: 'a literal less-than', frames: [chunk('r1', '{"a":"<"}'), end('r1')], kinds: ['unescaped'] },
    { name: 'a literal U+2028', frames: [chunk('r1', '{"a":"\u2028"}'), end('r1')], kinds: ['unescaped'] },
    { name: 'a chunk after the end', frames: [end('r1'), chunk('r1')], kinds: ['after_final'] },
    { name: 'a second final frame', frames: [end('r1'), err('r1')], kinds: ['second_final'] },
    { name: 'an unknown id', frames: [chunk('zz'), end('r1')], kinds: ['unknown_id'] },
    { name: 'members out of order', frames: ['{"t":"chunk","delta":{},"id":"r1"}\n', end('r1')], kinds: ['shape'] },
    { name: 'an unknown error code', frames: [err('r1', 'boom')], kinds: ['shape'] },
    { name: 'usage counts that are not integers', frames: [end('r1').replace('"eval_tokens":2', '"eval_tokens":"2"')], kinds: ['shape'] },
    { name: 'a ping with an id', frames: ['{"t":"ping","id":"p"}\n', end('r1')], kinds: ['shape'] },
    { name: 'a frame type the agent never sends', frames: ['{"t":"req","id":"r1"}\n', end('r1')], kinds: ['unexpected_type'] },
    { name: 'two requests with one id, each ending once', reqs: ['r1', 'r1'], frames: [chunk('r1'), end('r1'), end('r1')], kinds: [] },
  ];

  test('the broker flags exactly the protocol violations present', async () => {
    const b = await broker();
    for (const c of cases) {
      const agent = await fakeAgent(b.url);
      await agent.message(0);
      const conn = await b.waitForAgent();
      const request = (c.reqs ?? ['r1']).map((id) => conn.request({ id, model: 'llama3.2:3b' })).at(-1);
      for (const f of c.frames) {
        if (Array.isArray(f)) agent.send(f[0], f[1]);
        else agent.send(f);
      }
      // A ping sent last and answered shows that every frame before it was seen.
      agent.send('{"t":"ping"}\n');
      await conn.waitFrame((r) => r.raw === '{"t":"ping"}\n');
      assert.deepEqual(
        conn.violations.map((v) => v.kind),
        c.kinds,
        `${c.name}: ${JSON.stringify(conn.violations.map((v) => v.message))}`,
      );
      if (c.kinds.length === 0) assert.ok(request.finished, c.name);
      agent.ws.close();
    }
  });

  test('chunks and the final frame are tracked per request, with the raw delta', async () => {
    const b = await broker();
    const agent = await fakeAgent(b.url);
    await agent.message(0);
    const conn = await b.waitForAgent();
    const r = conn.request({ model: 'llama3.2:3b', payload: '{"model": "llama3.2:3b" ,"messages":[]}' });
    const req = JSON.parse(await agent.message(1));
    assert.equal(req.t, 'req');
    assert.ok(agent.received[1].endsWith(',"payload":{"model": "llama3.2:3b" ,"messages":[]}}\n'), 'the payload text is sent as it was given');
    agent.send(chunk(r.id, '{"message":{"content":"Hel"},"x":"\\u003c"}'));
    agent.send(chunk(r.id, '{"message":{"content":"lo"}}'));
    agent.send(end(r.id));
    await r.wait();
    assert.equal(r.text, 'Hello');
    assert.equal(r.chunks[0].deltaRaw, '{"message":{"content":"Hel"},"x":"\\u003c"}');
    assert.equal(r.final.frame.usage.eval_tokens, 2);
    assert.ok(r.chunks[0].at <= r.final.at);
    agent.ws.close();
  });

  test("while the broker stops reading, the agent's writes back up", async () => {
    const b = await broker();
    const agent = await fakeAgent(b.url);
    await agent.message(0);
    const conn = await b.waitForAgent();
    conn.pauseReading();
    const frame = `{"t":"pong"}\n`.padStart(1 << 20, ' ');
    for (let i = 0; i < 24; i++) agent.send(frame);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(agent.ws.bufferedAmount > 0, 'the agent side still holds unsent data');
    const seen = conn.frames.length;
    assert.ok(seen < 24, `only part of the frames arrived while paused (${seen})`);
    conn.resumeReading();
    await conn.waiters.until(() => conn.frames.length === 25, { what: 'every frame after resuming' });
    agent.ws.close();
  });

  test('waiting for a request fails at once when the connection ends first', async () => {
    const b = await broker();
    const agent = await fakeAgent(b.url);
    await agent.message(0);
    const conn = await b.waitForAgent();
    const r = conn.request({ model: 'm' });
    agent.ws.terminate();
    await assert.rejects(r.wait({ timeoutMs: 2000 }), /closed .* before request "r1" ended/);
  });
});

describe('front and command', () => {
  test('POST /chat streams the deltas and the final frame; /status hides the token', async () => {
    const b = await broker();
    const front = await startFront(b, { port: 0 });
    try {
      const none = await fetch(`${front.url}/chat`, { method: 'POST', body: JSON.stringify({ model: 'm', prompt: 'hi' }) });
      assert.equal(none.status, 503);
      const agent = await fakeAgent(b.url);
      await agent.message(0);
      await b.waitForAgent();
      for (const bad of ['{', '{"prompt":"hi"}', '{"model":"m"}', '{"model":"m","prompt":"hi","op":"pull"}']) {
        const res = await fetch(`${front.url}/chat`, { method: 'POST', body: bad });
        assert.equal(res.status, 400, bad);
        assert.match((await res.json()).error, /\w/);
      }
      const pending = fetch(`${front.url}/chat`, { method: 'POST', body: JSON.stringify({ model: 'm', prompt: 'hi' }) });
      const req = JSON.parse(await agent.message(1));
      assert.deepEqual(req.payload, { model: 'm', messages: [{ role: 'user', content: 'hi' }], stream: true });
      agent.send(`{"t":"chunk","id":"${req.id}","delta":{"message":{"content":"yo"}}}\n`);
      agent.send(`{"t":"end","id":"${req.id}","usage":{"prompt_tokens":1,"eval_tokens":1,"total_duration_ns":5,"eval_duration_ns":4}}\n`);
      const lines = (await (await pending).text()).trim().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual(lines[0], { message: { content: 'yo' } });
      assert.equal(lines[1].t, 'end');
      const status = await (await fetch(`${front.url}/status`)).json();
      assert.equal(status.agents.length, 1);
      assert.equal(status.agents[0].hello.token_length, 7);
      assert.ok(!JSON.stringify(status).includes('tok-123'));
      agent.ws.close();
    } finally {
      await front.close();
    }
  });

  test('--once-chat prints the answer and the usage, and fails on err', async () => {
    for (const outcome of ['end', 'err']) {
      const child = spawn(process.execPath, [DEVBROKER, '--port', '0', '--once-chat', 'hi', '--model', 'm', '--timeout', '5'], { stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      const exited = once(child, 'exit');
      while (!/ws:\/\/127\.0\.0\.1:\d+\/agent/.test(stderr)) await once(child.stderr, 'data');
      const url = stderr.match(/ws:\/\/127\.0\.0\.1:\d+\/agent/)[0];
      const agent = await fakeAgent(url, hello('secret-token-value'));
      await agent.message(0);
      const req = JSON.parse(await agent.message(1));
      agent.send(`{"t":"chunk","id":"${req.id}","delta":{"message":{"content":"Hi there"}}}\n`);
      if (outcome === 'end') agent.send(`{"t":"end","id":"${req.id}","usage":{"prompt_tokens":3,"eval_tokens":2,"total_duration_ns":9,"eval_duration_ns":8}}\n`);
      else agent.send(`{"t":"err","id":"${req.id}","code":"model_unavailable","message":"model \\"m\\" unavailable"}\n`);
      const [code] = await exited;
      agent.ws.close();
      assert.ok(!stdout.includes('secret-token-value') && !stderr.includes('secret-token-value'), 'the token is never printed');
      if (outcome === 'end') {
        assert.equal(code, 0, stderr);
        assert.equal(stdout, 'Hi there\nusage: prompt_tokens=3 eval_tokens=2 total_duration_ns=9 eval_duration_ns=8\n');
      } else {
        assert.equal(code, 1);
        assert.match(stderr, /request failed: model_unavailable: model "m" unavailable/);
      }
    }
  });
});
