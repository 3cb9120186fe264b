import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { describe, test } from 'node:test';
import WebSocket from 'ws';
import { seededRandom, startChaosBroker } from '../../tools/chaosbroker.mjs';

// A stand-in agent: says hello, answers every "req" with one "end" (or, with
// answerTwice, with two), and connects again whenever a connection ends,
// until stopped. It records what it received and how connections ended.
function standIn(url, { answerTwice = false, maxMessage = 8 * 1024 * 1024 } = {}) {
  const seen = { connections: 0, welcomes: 0, reqs: 0, undecodable: 0, biggest: 0, closes: [], sessionMs: [] };
  let stopped = false;
  let current = null;
  const connect = () => {
    if (stopped) return;
    seen.connections++;
    const ws = new WebSocket(url, { maxPayload: maxMessage });
    current = ws;
    let welcomed = false;
    let welcomedAt = 0;
    ws.on('open', () => ws.send(JSON.stringify({ t: 'hello', protocol: 1, token: 't', agent_id: 'a', agent_version: '0.0.0', capabilities: { models: [], gpu: 'none', vram_mb: 0, max_concurrency: 1 } }) + '\n'));
    ws.on('message', (data) => {
      seen.biggest = Math.max(seen.biggest, data.length);
      let f;
      try {
        f = JSON.parse(data.toString());
      } catch {
        seen.undecodable++;
        return;
      }
      if (!welcomed) {
        welcomed = true;
        welcomedAt = Date.now();
        seen.welcomes++;
        return;
      }
      if (f?.t !== 'req') return;
      seen.reqs++;
      const end = JSON.stringify({ t: 'end', id: f.id, usage: { prompt_tokens: 1, eval_tokens: 1, total_duration_ns: 1, eval_duration_ns: 1 } }) + '\n';
      ws.send(end);
      if (answerTwice) ws.send(end);
    });
    ws.on('error', () => {});
    ws.on('close', (code) => {
      seen.closes.push(code);
      if (welcomed) seen.sessionMs.push(Date.now() - welcomedAt);
      setTimeout(connect, 5);
    });
  };
  connect();
  return {
    seen,
    stop() {
      stopped = true;
      current?.terminate();
    },
  };
}

async function run({ seed, requests, answerTwice = false, steps, greetings, ...rest }) {
  const chaos = await startChaosBroker({ seed, models: ['m'], maxRequests: requests, gapMs: [0, 2], steps, greetings, ...rest });
  const agent = standIn(chaos.broker.url, { answerTwice });
  try {
    while (chaos.ledger.length < requests) await delay(10);
    await chaos.drain({ timeoutMs: 10000 });
  } finally {
    agent.stop();
    await chaos.close();
  }
  return { chaos, seen: agent.seen };
}

describe('chaos broker', () => {
  test('seeded randomness: a seed gives one sequence, another seed another', () => {
    const draw = (seed) => {
      const r = seededRandom(seed);
      return Array.from({ length: 8 }, () => r.next());
    };
    assert.deepEqual(draw(42), draw(42));
    assert.notDeepEqual(draw(42), draw(43));
    for (const x of draw(7)) assert.ok(x >= 0 && x < 1, `${x} outside [0, 1)`);
    const r = seededRandom(1);
    const picked = new Set(Array.from({ length: 200 }, () => r.pick({ a: 1, b: 1, never: 0 })));
    assert.deepEqual([...picked].sort(), ['a', 'b']);
  });

  test('the same seed replays the same faults and outcomes', { timeout: 60000 }, async () => {
    // Stalls and the silent welcome only cost time here.
    const steps = { request: 40, cancel: 5, duplicate: 5, unknownCancel: 5, garbage: 5, outOfOrder: 5, drop: 3, reject: 2, oversize: 2 };
    const greetings = { welcome: 8, reject: 1, drop: 1 };
    const a = await run({ seed: 7, requests: 150, steps, greetings });
    const b = await run({ seed: 7, requests: 150, steps, greetings });
    assert.deepEqual(a.chaos.summary().faults, b.chaos.summary().faults);
    assert.deepEqual(a.chaos.ledger.map((e) => e.id), b.chaos.ledger.map((e) => e.id));
    // Every kind of fault came up, and an agent that answers each request
    // once gives the run nothing to complain about.
    for (const kind of Object.keys(steps).filter((k) => k !== 'request')) assert.ok(a.chaos.faults[kind] > 0, `no ${kind} in ${JSON.stringify(a.chaos.faults)}`);
    assert.deepEqual(a.chaos.problems(), []);
    assert.ok(a.seen.undecodable > 0, 'the stand-in got no garbage');
    assert.ok(a.seen.closes.includes(4401), `closes ${a.seen.closes}`);
    assert.ok(a.chaos.faults['greeting:drop'] > 0 && a.chaos.faults['greeting:reject'] > 0, JSON.stringify(a.chaos.faults));
    // The stand-in's own 8 MiB limit closes the connection at the oversize
    // frame, as the agent's does.
    const closes = a.chaos.summary().closes;
    assert.ok(closes['agent:1009'] > 0, JSON.stringify(closes));
    const outcomes = a.chaos.summary().outcomes;
    assert.ok(outcomes.end > 0, JSON.stringify(outcomes));
  });

  test('a request answered twice is a problem; one cut by a drop is not', { timeout: 30000 }, async () => {
    const steps = { request: 10, drop: 1 };
    const { chaos } = await run({ seed: 3, requests: 60, answerTwice: true, steps, greetings: { welcome: 1 } });
    const problems = chaos.problems();
    assert.ok(problems.some((p) => /second final frame|final frames for 1 req/.test(p)), problems.join('\n'));
    const { chaos: once } = await run({ seed: 3, requests: 60, steps, greetings: { welcome: 1 } });
    assert.deepEqual(once.problems(), []);
  });

  test('every n-th session outlasts the given time; the others end after their share of requests', { timeout: 30000 }, async () => {
    const { seen } = await run({
      seed: 5,
      requests: 40,
      steps: { request: 1 },
      greetings: { welcome: 1 },
      sessionRequests: 5,
      longSessionEvery: 3,
      longSessionMs: 1500,
    });
    // The last session may still be open when the run stops.
    const ended = seen.sessionMs;
    assert.ok(ended.length >= 6, `only ${ended.length} sessions ended`);
    ended.forEach((ms, i) => {
      const long = (i + 1) % 3 === 0;
      if (long) assert.ok(ms >= 1500, `session ${i + 1} lasted ${ms} ms, expected at least 1500`);
      else assert.ok(ms < 1500, `session ${i + 1} lasted ${ms} ms, expected a short one`);
    });
  });

});
