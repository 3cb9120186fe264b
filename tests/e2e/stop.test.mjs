// Stopping the agent in the foreground: an interrupt or a termination
// request ends it at once, whatever it is doing, with "agent stopped" and
// exit status 0.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ON_WINE, START_MS, fixture, unreachableBrokerURL } from './harness.mjs';

const TOKEN = 'e2e-static-token-stop';
const MODEL = 'llama3.2:3b';

describe('stopping', () => {
  const cases = [
    {
      name: 'SIGINT during a session with a request in flight',
      signal: 'SIGINT',
      async arrange(f, env) {
        const ollama = await f.ollama({ behavior: 'stall-mid' });
        const broker = await f.broker();
        const agent = f.agent({ env: { ...env, TW_BROKER_URL: broker.url } });
        const conn = await broker.waitForAgent({ timeoutMs: START_MS });
        const r = conn.request({ model: MODEL });
        await conn.waiters.until(() => r.chunks.length > 0, { what: 'a chunk of the stalled request' });
        const rec = await ollama.waitForRequest({ path: '/api/chat' });
        return {
          agent,
          async check() {
            // The session was torn down: the Ollama call is aborted, the
            // connection is gone, and no further attempt is made.
            await ollama.waitForEnd(rec, { timeoutMs: 2000 });
            assert.equal(rec.aborted, true);
            await conn.waitClosed({ timeoutMs: 2000 });
            await new Promise((resolve) => setTimeout(resolve, 1500));
            assert.equal(broker.connections.length, 1);
            const texts = agent.texts();
            assert.match(texts.at(-2), /^tunnel closed: \S/);
          },
        };
      },
    },
    {
      // Under Wine SIGTERM kills the Windows process outright (no console
      // event reaches it), so the interrupt stands in for it there.
      name: `${ON_WINE ? 'SIGINT' : 'SIGTERM'} while waiting out the back-off after failed attempts`,
      signal: ON_WINE ? 'SIGINT' : 'SIGTERM',
      async arrange(f, env) {
        await f.ollama();
        const agent = f.agent({ env: { ...env, TW_BROKER_URL: await unreachableBrokerURL() } });
        // The third failure starts a 4 s wait.
        await agent.waitLines(/^tunnel closed: /, 3, { timeoutMs: START_MS + 5000 });
        return { agent, async check() {} };
      },
    },
  ];

  for (const c of cases) {
    test(`${c.name}: "agent stopped", exit status 0, without delay`, async (t) => {
      const f = fixture(t);
      const { agent, check } = await c.arrange(f, { TW_ACCESS_TOKEN: TOKEN });
      const sentAt = performance.now();
      agent.signal(c.signal);
      const exit = await agent.waitExit({ timeoutMs: 5000 });
      const took = (performance.now() - sentAt) / 1000;
      assert.equal(exit.signal, null, `ended by ${exit.signal} instead of exiting`);
      assert.equal(exit.code, 0, agent.tail());
      assert.equal(agent.texts().at(-1), 'agent stopped');
      assert.ok(took < 3, `took ${took.toFixed(2)} s to stop`);
      await check();
      agent.assertCleanOutput([TOKEN]);
    });
  }
});
