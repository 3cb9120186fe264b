// The agent's tunnel seen from the broker: its hello, its log at start-up,
// and how it serves, refuses, cancels and fails requests.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Fixture,
  ON_WINE,
  START_MS,
  admitted,
  assertOllamaPortFree,
  fixture,
  htmlSafe,
} from './harness.mjs';
import { DEFAULT_USAGE } from '../../tools/fake-ollama.mjs';

const TOKEN = 'e2e-static-token-7f3a9c';
const NO_MODELS_LINE = `no local models found — run 'ollama pull <model>' on this machine, then use the tray's "Refresh models"`;

describe('hello and start-up', () => {
  test("the hello carries the token, the version and Ollama's models in Ollama's order, byte for byte", async (t) => {
    const f = fixture(t);
    await f.ollama({ models: ['zeta:7b', 'alpha:latest', 'mid-1b:q4'] });
    const broker = await f.broker({ welcome: { session: 'e2e-hello', max_concurrency: undefined } });
    const agent = f.agent({
      env: { TW_BROKER_URL: broker.url, TW_AGENT_ID: 'agent-42', TW_GPU: 'RTX <4090> & co', TW_ACCESS_TOKEN: TOKEN },
    });
    const conn = await broker.waitForAgent({ timeoutMs: START_MS });

    assert.equal(conn.helloRecord.text, true, 'the hello is a text message');
    assert.equal(
      conn.helloRecord.raw,
      `{"t":"hello","protocol":1,"token":"${TOKEN}","agent_id":"agent-42","agent_version":"1.0.0",` +
        '"capabilities":{"models":["zeta:7b","alpha:latest","mid-1b:q4"],"gpu":"RTX \\u003c4090\\u003e \\u0026 co","vram_mb":0,"max_concurrency":1}}\n',
    );
    // A welcome without max_concurrency means one request at a time.
    await agent.waitLine('connected: session=e2e-hello max_concurrency=1');
    assert.deepEqual(agent.texts(), [
      'Tarnwick agent 1.0.0 starting',
      'ollama: http://127.0.0.1:11434',
      'using static TW_ACCESS_TOKEN — dev mode, no enrollment/refresh',
      'serving 3 local model(s): zeta:7b, alpha:latest, mid-1b:q4',
      'connected: session=e2e-hello max_concurrency=1',
    ]);
    assert.deepEqual(conn.violations, []);
    agent.assertCleanOutput([TOKEN]);
  });

  // Ollama down, or up with nothing installed: the hello says which.
  const noModels = [
    { name: 'Ollama not running', ollama: null, models: 'null', warning: true },
    { name: 'Ollama without models', ollama: { models: [] }, models: '[]', warning: false },
  ];
  for (const c of noModels) {
    test(`${c.name}: models ${c.models} in the hello, the no-models line, requests refused as model_unavailable`, async (t) => {
      const f = fixture(t);
      if (c.ollama) await f.ollama(c.ollama);
      else await assertOllamaPortFree();
      const broker = await f.broker({ welcome: { session: 'e2e-nomodels', max_concurrency: 0 } });
      const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
      const conn = await broker.waitForAgent({ timeoutMs: START_MS });

      assert.equal(
        conn.helloRecord.raw,
        `{"t":"hello","protocol":1,"token":"${TOKEN}","agent_id":"00000000-0000-0000-0000-000000000000","agent_version":"1.0.0",` +
          `"capabilities":{"models":${c.models},"gpu":"unknown","vram_mb":0,"max_concurrency":1}}\n`,
      );
      // A welcome max_concurrency of 0 is applied, and logged, as 1.
      await agent.waitLine('connected: session=e2e-nomodels max_concurrency=1');
      const after = agent.texts().slice(3);
      if (c.warning) {
        assert.equal(after.length, 3, after.join('\n'));
        // The cause, not the socket's error number.
        assert.equal(after[0], 'warning: could not list local models: Ollama is not running on http://127.0.0.1:11434');
        assert.deepEqual(after.slice(1), [NO_MODELS_LINE, 'connected: session=e2e-nomodels max_concurrency=1']);
      } else {
        assert.deepEqual(after, [NO_MODELS_LINE, 'connected: session=e2e-nomodels max_concurrency=1']);
      }

      const r = conn.request({ model: 'llama3.2:3b' });
      await r.wait();
      assert.equal(r.chunks.length, 0);
      assert.equal(r.final.raw, `{"t":"err","id":"${r.id}","code":"model_unavailable","message":"model \\"llama3.2:3b\\" unavailable"}\n`);
      assert.deepEqual(conn.violations, []);
      agent.assertCleanOutput([TOKEN]);
    });
  }
});

describe("Ollama's address from OLLAMA_HOST", () => {
  test('the agent uses the Ollama that OLLAMA_HOST names: its models in the hello, requests served there', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ port: 0, models: ['elsewhere:1b'] });
    const broker = await f.broker({ welcome: { session: 'e2e-host' } });
    const agent = f.agent({
      env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN, OLLAMA_HOST: ` "localhost:${ollama.port}" ` },
    });
    const conn = await broker.waitForAgent({ timeoutMs: START_MS });
    await agent.waitLine('connected: session=e2e-host max_concurrency=1');
    assert.deepEqual(agent.texts().slice(0, 3), [
      'Tarnwick agent 1.0.0 starting',
      `ollama: http://localhost:${ollama.port}`,
      'using static TW_ACCESS_TOKEN — dev mode, no enrollment/refresh',
    ]);
    assert.deepEqual(conn.hello.capabilities.models, ['elsewhere:1b']);
    const r = await admitted(conn, { model: 'elsewhere:1b' });
    await r.wait();
    assert.equal(r.final.frame.t, 'end', r.final.raw);
    assert.deepEqual(
      ollama.requests.map((q) => q.path),
      ['/api/tags', '/api/ps', '/api/chat'],
    );
    agent.assertCleanOutput([TOKEN]);
  });

  const refused = [
    { value: 'https://127.0.0.1:11434', why: 'the agent speaks plain http to Ollama, on this machine or the local network; "https" is not supported' },
    { value: '8.8.8.8', why: '8.8.8.8 is not on this machine or a local network (loopback, 10/8, 172.16/12, 192.168/16, link-local or unique local IPv6)' },
  ];
  for (const c of refused) {
    test(`a refused OLLAMA_HOST (${c.value}): the agent logs why and exits with status 1`, async (t) => {
      const f = fixture(t);
      const broker = await f.broker();
      const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN, OLLAMA_HOST: c.value } });
      const exit = await agent.waitExit({ timeoutMs: START_MS });
      assert.equal(exit.code, 1, `exit ${JSON.stringify(exit)}`);
      assert.deepEqual(agent.texts(), ['Tarnwick agent 1.0.0 starting', `ollama: OLLAMA_HOST "${c.value}": ${c.why}`]);
      assert.equal(broker.connections.length, 0, 'the agent went on to the broker');
      agent.assertCleanOutput([TOKEN]);
    });
  }
});

// One agent serves every test of this suite; each test leaves the single
// request slot free again.
describe('serving requests', () => {
  const f = new Fixture();
  let ollama;
  let broker;
  let agent;
  let conn;
  const MODEL = 'llama3.2:3b';

  before(async () => {
    ollama = await f.ollama();
    broker = await f.broker({ welcome: { session: 'e2e-serve', max_concurrency: 1, heartbeat_ms: 1000 } });
    agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
    conn = await broker.waitForAgent({ timeoutMs: START_MS });
    await agent.waitLine('connected: session=e2e-serve max_concurrency=1');
  });
  after(async () => {
    ollama?.setBehavior(MODEL, 'ok');
    await f.close();
  });

  // The Ollama requests recorded from now on.
  const mark = () => ollama.requests.length;
  // The listing, and the look at what Ollama holds in memory before a
  // model's first request (the lending tests check that one), left out.
  const inferenceSince = (from) => ollama.requests.slice(from).filter((r) => r.path !== '/api/tags' && r.path !== '/api/ps');

  test('a chat streams every Ollama line as a raw chunk delta, then the end with the usage', async () => {
    const pieces = ['The <sky>', ' is & blue', ' \u2028 caf\u00e9', ' "quoted" \\ end'];
    ollama.setBehavior(MODEL, { pieces });
    // Spaces, a line feed and escapes in the payload: Ollama must get these
    // exact bytes, not a re-encoding.
    const payload = `{ "model" : "${MODEL}", "messages":[{"role":"user","content":"Why <is> the sky \\u00e9 blue?"}],\n "stream":true }`;
    const from = mark();
    const r = await admitted(conn, { payload });
    await r.wait();

    const [rec] = inferenceSince(from);
    assert.equal(rec.method, 'POST');
    assert.equal(rec.path, '/api/chat');
    assert.ok(rec.body.equals(Buffer.from(payload)), `Ollama got ${JSON.stringify(rec.text)}`);
    assert.equal(rec.headers['content-type'], 'application/json');

    assert.equal(rec.lines.length, pieces.length + 1);
    assert.deepEqual(
      r.chunks.map((c) => c.raw),
      rec.lines.map((line) => `{"t":"chunk","id":"${r.id}","delta":${htmlSafe(line)}}\n`),
    );
    assert.equal(r.text, pieces.join(''));
    assert.equal(
      r.final.raw,
      `{"t":"end","id":"${r.id}","usage":{"prompt_tokens":${DEFAULT_USAGE.prompt_eval_count},"eval_tokens":${pieces.length},` +
        `"total_duration_ns":${DEFAULT_USAGE.total_duration},"eval_duration_ns":${DEFAULT_USAGE.eval_duration}}}\n`,
    );
    assert.deepEqual(conn.violations, []);
  });

  test('each line is relayed as soon as Ollama writes it', async () => {
    const paceMs = 300;
    ollama.setBehavior(MODEL, { lines: 3, paceMs });
    const r = await admitted(conn, { model: MODEL });
    await r.wait();
    // Ollama writes line i (the final one too) (i+1) paces after the request.
    // A line held back until the next one begins would be a whole pace late;
    // under Wine each socket call costs more, and a busy machine shows it.
    const late = r.chunks.map((c, i) => Math.round(c.mono - r.sentMono - (i + 1) * paceMs));
    const limit = ON_WINE ? 250 : 150;
    assert.equal(late.length, 4);
    assert.ok(late.every((ms) => ms > -100 && ms < limit), `chunks arrived ${late.join(', ')} ms after Ollama wrote their lines`);
  });

  test('each operation reaches its own Ollama path; refused requests never reach Ollama', async () => {
    ollama.setBehavior(MODEL, 'ok');
    const cases = [
      { op: 'generate', payload: { model: MODEL, prompt: 'hi', stream: false }, path: '/api/generate', chunks: 1, usage: true },
      { op: 'embeddings', payload: { model: 'nomic-embed-text:latest', prompt: 'hi' }, path: '/api/embeddings', chunks: 1, usage: false },
      { op: 'Chat', payload: { model: MODEL, messages: [] }, err: ['op_denied', 'op \\"Chat\\" not allowed'] },
      { op: 'chat', payload: { model: 'llama3.2', messages: [] }, err: ['model_unavailable', 'model \\"llama3.2\\" unavailable'] },
      { op: 'chat', payload: { messages: [] }, err: ['model_unavailable', 'model \\"\\" unavailable'] },
    ];
    for (const c of cases) {
      const what = `${c.op} ${JSON.stringify(c.payload)}`;
      const from = mark();
      const r = await admitted(conn, { op: c.op, payload: c.payload });
      await r.wait();
      const reached = inferenceSince(from);
      if (c.err) {
        assert.equal(reached.length, 0, `${what} reached Ollama`);
        assert.equal(r.chunks.length, 0, what);
        assert.equal(r.final.raw, `{"t":"err","id":"${r.id}","code":"${c.err[0]}","message":"${c.err[1]}"}\n`, what);
        continue;
      }
      assert.deepEqual(reached.map((x) => x.path), [c.path], what);
      assert.equal(r.chunks.length, c.chunks, what);
      assert.equal(r.final.frame.t, 'end', `${what}: ${r.final.raw}`);
      const u = r.final.frame.usage;
      if (c.usage) assert.equal(u.prompt_tokens, DEFAULT_USAGE.prompt_eval_count, what);
      else assert.deepEqual(u, { prompt_tokens: 0, eval_tokens: 0, total_duration_ns: 0, eval_duration_ns: 0 }, what);
    }
    assert.deepEqual(conn.violations, []);
  });

  test('with the one slot busy, a second request is refused at once as overloaded', async () => {
    ollama.setBehavior(MODEL, 'stall-mid');
    const from = mark();
    const r1 = await admitted(conn, { model: MODEL });
    await conn.waiters.until(() => r1.chunks.length > 0, { what: 'a chunk of the stalled request' });
    const r2 = conn.request({ model: MODEL });
    await r2.wait({ timeoutMs: 2000 });
    assert.equal(r2.final.raw, `{"t":"err","id":"${r2.id}","code":"overloaded","message":"gpu busy"}\n`);
    assert.equal(r2.chunks.length, 0);
    assert.equal(inferenceSince(from).length, 1, 'the refused request never reached Ollama');
    assert.equal(r1.finished, false);

    conn.cancel(r1.id);
    await r1.wait();
    assert.deepEqual(conn.violations, []);
  });

  test('a cancel of an answer that is still streaming, a line every 200 ms, ends it at once', async () => {
    ollama.setBehavior(MODEL, { lines: 200, paceMs: 200 });
    const r1 = await admitted(conn, { model: MODEL });
    await conn.waiters.until(() => r1.chunks.length >= 2, { what: 'two chunks of the slow answer', timeoutMs: 5000 });
    conn.cancel(r1.id);
    // Well before the answer's next few lines: the read in flight is given up.
    await r1.wait({ timeoutMs: 1500 });
    assert.equal(r1.final.frame.t, 'err', r1.final.raw);
    assert.equal(r1.final.frame.code, 'timeout');
    ollama.setBehavior(MODEL, 'ok');
    const r2 = await admitted(conn, { model: MODEL });
    await r2.wait();
    assert.equal(r2.final.frame.t, 'end', r2.final.raw);
    assert.deepEqual(conn.violations, []);
  });

  test('a cancel aborts the streaming Ollama call, ends the request with "timeout" and frees its slot', async (t) => {
    ollama.setBehavior(MODEL, 'stall-mid');
    const from = mark();
    const r1 = await admitted(conn, { model: MODEL });
    await conn.waiters.until(() => r1.chunks.length > 0, { what: 'a chunk of the stalled request' });
    const [rec] = inferenceSince(from);

    // An id that is not in flight changes nothing.
    const framesBefore = conn.frames.length;
    conn.cancel('no-such-request');
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(conn.framesOf('err', framesBefore), []);
    assert.equal(rec.endedAt, null, 'the Ollama call is still running');

    conn.cancel(r1.id);
    await r1.wait({ timeoutMs: 3000 });
    assert.equal(r1.final.frame.t, 'err', r1.final.raw);
    assert.equal(r1.final.frame.code, 'timeout');
    assert.notEqual(r1.final.frame.message, '');
    await ollama.waitForEnd(rec, { timeoutMs: 3000 });
    assert.equal(rec.aborted, true, 'the Ollama call was cut short');

    ollama.setBehavior(MODEL, 'ok');
    const r2 = await admitted(conn, { model: MODEL });
    await r2.wait();
    assert.equal(r2.final.frame.t, 'end', r2.final.raw);
    assert.deepEqual(conn.violations, []);
  });

  test('Ollama dying mid-stream: the chunks so far, then "ollama_error"; the session goes on', async () => {
    ollama.setBehavior(MODEL, 'drop-mid');
    const r = await admitted(conn, { model: MODEL });
    await r.wait();
    assert.equal(r.chunks.length, 2);
    assert.equal(r.final.frame.t, 'err', r.final.raw);
    assert.equal(r.final.frame.code, 'ollama_error');
    assert.notEqual(r.final.frame.message, '');

    ollama.setBehavior(MODEL, 'ok');
    const next = await admitted(conn, { model: MODEL });
    await next.wait();
    assert.equal(next.final.frame.t, 'end', next.final.raw);
    assert.ok(conn.open);
    assert.deepEqual(conn.violations, []);
  });

  test('pings: a bare ping every heartbeat interval, a bare pong for a ping with an id', async () => {
    const from = conn.frames.length;
    conn.ping('p-7');
    const pong = await conn.waitFrame({ t: 'pong' }, { from });
    assert.equal(pong.raw, '{"t":"pong"}\n');

    const first = await conn.waitFrame({ t: 'ping' }, { from, timeoutMs: 3000 });
    const second = await conn.waitFrame({ t: 'ping' }, { from: first.index + 1, timeoutMs: 3000 });
    assert.equal(second.raw, '{"t":"ping"}\n');
    const gap = second.mono - first.mono;
    assert.ok(gap > 700 && gap < 1300, `pings ${gap.toFixed(0)} ms apart with heartbeat_ms 1000`);
  });

  test('the log says nothing about requests, and never shows the token', () => {
    // Serving writes no log line: everything after the connection line
    // would be noise in a long-running service's log.
    const connected = agent.lines.findIndex((l) => l.text === 'connected: session=e2e-serve max_concurrency=1');
    assert.deepEqual(agent.texts().slice(connected + 1), []);
    agent.assertCleanOutput([TOKEN]);
  });
});
