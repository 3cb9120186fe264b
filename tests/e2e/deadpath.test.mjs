// A broker path that dies without a word: no FIN, no RST, every packet
// lost, as when a router or a Wi-Fi link goes away mid-session. The agent
// must notice on its own (TCP keep-alive and the limit on unacknowledged
// data) and dial again once the path is back.
//
// The link is the loopback of a network namespace of this test's own
// (`unshare -Urn`): this file runs itself again inside one, where taking
// `lo` down loses every packet between the agent, the broker and the fake
// Ollama, and nothing outside notices.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { ON_WINE, START_MS, fixture } from './harness.mjs';

const INSIDE = process.env.TW_E2E_NETNS === '1';
const TOKEN = 'e2e-deadpath-token-93d1';
const MODEL = 'llama3.2:3b';
// The agent's ping puts data in flight within a heartbeat (20 s), and 25 s
// of it unacknowledged end the connection: 45 s at most, and 60 s is the
// promise, with room for a loaded machine.
const NOTICE_LIMIT_S = 60;

function whyNot() {
  // Under Wine the sockets are the wineserver's, made in its namespace, not
  // in the agent's; and Wine carries no TCP_MAXRT to the kernel, so a ping
  // in flight waits out Linux's own retransmissions (many minutes).
  if (ON_WINE) return "Wine's sockets live in the wineserver's network namespace, and Wine passes no TCP_MAXRT";
  if (spawnSync('unshare', ['-Urn', 'ip', 'link', 'set', 'lo', 'up']).status !== 0) {
    return 'this machine allows no user and network namespace (unshare -Urn with ip)';
  }
  return false;
}

function withoutRunnerMark(env) {
  const { NODE_TEST_CONTEXT, ...rest } = env;
  return rest;
}

function link(state) {
  execFileSync('ip', ['link', 'set', 'lo', state]);
}

describe('a broker path that dies silently', () => {
  if (!INSIDE) {
    test('runs in a network namespace of its own', { skip: whyNot() }, () => {
      const r = spawnSync(
        'unshare',
        ['-Urn', 'sh', '-c', 'ip link set lo up && exec "$0" --test --test-reporter=spec "$1"', process.execPath, fileURLToPath(import.meta.url)],
        // Without the test runner's mark of a child, so that the inner run
        // reports as a run of its own.
        { env: { ...withoutRunnerMark(process.env), TW_E2E_NETNS: '1' }, encoding: 'utf8', timeout: 240000 },
      );
      process.stdout.write(r.stdout ?? '');
      assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
    });
    return;
  }

  test('the session ends within 60 s of the link going down, and a new one starts once it is back', async (t) => {
    const f = fixture(t);
    await f.ollama({ models: [MODEL] });
    const broker = await f.broker();
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN } });
    const conn = await broker.waitForAgent({ timeoutMs: START_MS });
    const r = conn.request({ model: MODEL });
    await r.wait();
    assert.equal(r.final.frame.t, 'end', r.final.raw);

    const from = agent.lines.length;
    link('down');
    const downAt = performance.now();
    let closed;
    try {
      closed = await agent.waitLine(/^tunnel closed: /, { from, timeoutMs: (NOTICE_LIMIT_S + 30) * 1000 });
    } finally {
      link('up');
    }
    const noticed = (closed.mono - downAt) / 1000;
    t.diagnostic(`noticed ${noticed.toFixed(1)} s after the link went down: ${closed.text}`);
    assert.ok(noticed <= NOTICE_LIMIT_S, `the dead path was noticed after ${noticed.toFixed(1)} s`);

    const upAt = performance.now();
    const next = await broker.waitForAgent({ timeoutMs: 60000 });
    t.diagnostic(`a new session ${((performance.now() - upAt) / 1000).toFixed(1)} s after the link came back`);
    const again = next.request({ model: MODEL });
    await again.wait();
    assert.equal(again.final.frame.t, 'end', again.final.raw);
    agent.assertCleanOutput([TOKEN]);
  });
});
