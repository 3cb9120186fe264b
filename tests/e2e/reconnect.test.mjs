// How the agent keeps its tunnel: reconnecting after the broker goes away,
// backing off while it is unreachable, a rejected static token, a broker
// that stops reading, and no resources lost over many sessions.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { START_MS, WINE_NO_PROC, admitted, delay, fixture, gapsSeconds, unreachableBrokerURL } from './harness.mjs';

const TOKEN = 'e2e-static-token-reconnect';
const MODEL = 'llama3.2:3b';
const TUNNEL_CLOSED = /^tunnel closed: \S/;

// Asserts that each measured gap is within tolerance of the expected one.
function assertGaps(measured, expected, toleranceS, what) {
  const shown = measured.map((g) => g.toFixed(2)).join(', ');
  assert.equal(measured.length, expected.length, `${what}: gaps ${shown}`);
  measured.forEach((g, i) => {
    assert.ok(Math.abs(g - expected[i]) <= toleranceS, `${what}: gaps ${shown} s, expected ${expected.join(', ')} s ± ${toleranceS}`);
  });
}

describe('reconnecting', () => {
  test('after the broker drops the connection: "tunnel closed", a new hello 1 s later, models listed afresh, requests served', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama();
    const broker = await f.broker({ welcome: { session: 'e2e-drop' } });
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
    const first = await broker.waitForAgent({ timeoutMs: START_MS });
    await agent.waitLine('connected: session=e2e-drop max_concurrency=1');

    // A model installed during the session is offered from the next one on.
    ollama.setModels([MODEL, 'nomic-embed-text:latest', 'qwen2.5:0.5b']);
    const dropAt = agent.lines.length;
    first.drop({ reset: true });
    const closed = await agent.waitLine(TUNNEL_CLOSED, { from: dropAt });
    const second = await broker.waitForAgent({ timeoutMs: 5000 });
    const gap = (second.helloRecord.mono - closed.mono) / 1000;
    assert.ok(gap > 0.5 && gap < 1.8, `second hello ${gap.toFixed(2)} s after "tunnel closed", expected about 1 s`);

    assert.deepEqual(second.hello.capabilities.models, [MODEL, 'nomic-embed-text:latest', 'qwen2.5:0.5b']);
    assert.equal(second.hello.token, TOKEN);
    assert.equal(ollama.requests.filter((r) => r.path === '/api/tags').length, 2);
    await agent.waitLine('serving 3 local model(s): llama3.2:3b, nomic-embed-text:latest, qwen2.5:0.5b', { from: dropAt });

    const r = second.request({ model: 'qwen2.5:0.5b' });
    await r.wait();
    assert.equal(r.final.frame.t, 'end', r.final.raw);
    assert.deepEqual(broker.violations, []);
    agent.assertCleanOutput([TOKEN]);
  });

  test('an unreachable broker: attempts spaced 1, 2 and 4 s apart, each logged as "tunnel closed"', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const agent = f.agent({ env: { TW_BROKER_URL: await unreachableBrokerURL(), TW_ACCESS_TOKEN: TOKEN } });
    await agent.waitLine(TUNNEL_CLOSED, { timeoutMs: START_MS });
    const attempts = await agent.waitLines(TUNNEL_CLOSED, 4, { timeoutMs: 12000 });
    const gaps = gapsSeconds(attempts);
    t.diagnostic(`gaps between attempts: ${gaps.map((g) => g.toFixed(2)).join(', ')} s`);
    assertGaps(gaps, [1, 2, 4], 0.5, 'failed attempts');
    agent.assertCleanOutput([TOKEN]);
  });

  test('a static token rejected with 4401 is presented again, unchanged, after the back-off', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const broker = await f.broker({ token: 'the-token-the-broker-wants' });
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
    const first = await broker.nextConnection({ timeoutMs: START_MS });
    assert.equal((await first.waitClosed()).code, 4401);
    const second = await broker.nextConnection({ timeoutMs: 4000 });
    await second.waitFrame({ t: 'hello' });
    const third = await broker.nextConnection({ timeoutMs: 5000 });
    await third.waitFrame({ t: 'hello' });

    for (const c of [first, second, third]) assert.equal(c.hello.token, TOKEN);
    assertGaps(gapsSeconds([first.helloRecord, second.helloRecord, third.helloRecord]), [1, 2], 0.5, 'hellos after 4401');
    assert.equal(agent.linesMatching(TUNNEL_CLOSED).length >= 2, true, agent.tail());
    assert.deepEqual(agent.linesMatching(/token refresh failed/), [], 'no token manager, so no refresh');
    agent.assertCleanOutput([TOKEN]);
  });

  test('a broker that stops reading: the session ends once a write has stalled 10 s, and the agent reconnects', async (t) => {
    const f = fixture(t);
    // Enough bytes to fill the loopback socket buffers several times over.
    const big = 'x'.repeat(32 * 1024);
    const ollama = await f.ollama({ behaviors: { [MODEL]: { pieces: Array.from({ length: 600 }, () => big) } } });
    const broker = await f.broker({ welcome: { session: 'e2e-stall' } });
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
    const first = await broker.waitForAgent({ timeoutMs: START_MS });
    await agent.waitLine('connected: session=e2e-stall max_concurrency=1');

    const from = agent.lines.length;
    first.pauseReading();
    const pausedAt = performance.now();
    first.request({ model: MODEL });
    const rec = await ollama.waitForRequest({ path: '/api/chat' });
    const closed = await agent.waitLine(TUNNEL_CLOSED, { from, timeoutMs: 30000 });
    const after = (closed.mono - pausedAt) / 1000;
    t.diagnostic(`session ended ${after.toFixed(2)} s after the broker stopped reading`);
    // The write stalls once the socket buffers are full, a moment after the
    // pause; the limit then runs 10 s.
    assert.ok(after >= 9.8 && after < 20, `session ended ${after.toFixed(1)} s after the broker stopped reading, expected 10 s and a little`);
    await ollama.waitForEnd(rec, { timeoutMs: 5000 });
    assert.equal(rec.aborted, true, 'the Ollama call of the stalled session was aborted');

    const second = await broker.waitForAgent({ timeoutMs: 5000 });
    await second.waitWelcomed();
    first.resumeReading();
    ollama.setBehavior(MODEL, 'ok');
    const r = second.request({ model: MODEL });
    await r.wait();
    assert.equal(r.final.frame.t, 'end', r.final.raw);
    agent.assertCleanOutput([TOKEN]);
  });

  test('no descriptor or thread is lost over reconnects and served requests', { skip: WINE_NO_PROC }, async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ behaviors: { 'slow:1b': { paceMs: 20, lines: 50 } }, models: [MODEL, 'slow:1b'] });
    const broker = await f.broker({ welcome: { max_concurrency: 2 } });
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });

    const count = () => ({
      fds: fs.readdirSync(`/proc/${agent.pid}/fd`).length,
      threads: fs.readdirSync(`/proc/${agent.pid}/task`).length,
    });
    const fdList = () =>
      fs.readdirSync(`/proc/${agent.pid}/fd`).map((fd) => {
        try {
          return `${fd} -> ${fs.readlinkSync(`/proc/${agent.pid}/fd/${fd}`)}`;
        } catch {
          return `${fd} (gone)`;
        }
      });
    // One session with served, failed and cancelled requests.
    const exercise = async (conn) => {
      const cancelled = await admitted(conn, { model: 'slow:1b' });
      const done = await admitted(conn, { model: MODEL });
      conn.cancel(cancelled.id);
      await Promise.all([done.wait(), cancelled.wait()]);
      const refused = await admitted(conn, { model: 'not-installed' });
      await refused.wait();
    };
    // Request tasks may finish a moment after their final frame.
    const settle = async (limit) => {
      const deadline = Date.now() + 3000;
      let c = count();
      while ((c.fds > limit.fds || c.threads > limit.threads) && Date.now() < deadline) {
        await delay(100);
        c = count();
      }
      return c;
    };

    let conn = await broker.waitForAgent({ timeoutMs: START_MS });
    await exercise(conn);
    // The baseline: everything created lazily exists by now.
    await delay(300);
    const baseline = count();

    // The back-off doubles between these short sessions: 1, 2, 4 s.
    const endings = [(c) => c.drop(), (c) => c.drop({ reset: true }), (c) => c.close(1001, 'going away')];
    for (const end of endings) {
      await admitted(conn, { model: 'slow:1b' });
      end(conn); // with a request in flight
      conn = await broker.waitForAgent({ timeoutMs: 8000 });
      await exercise(conn);
    }
    const final = await settle(baseline);
    t.diagnostic(`descriptors ${baseline.fds} -> ${final.fds}, threads ${baseline.threads} -> ${final.threads}`);
    assert.ok(
      final.fds <= baseline.fds,
      `open descriptors grew from ${baseline.fds} to ${final.fds} over ${endings.length} reconnects:\n${fdList().join('\n')}`,
    );
    assert.ok(final.threads <= baseline.threads, `threads grew from ${baseline.threads} to ${final.threads} over ${endings.length} reconnects`);
    assert.equal(ollama.requests.filter((r) => r.path === '/api/tags').length, 4);
    assert.deepEqual(broker.violations, []);
    agent.assertCleanOutput([TOKEN]);
  });
});
