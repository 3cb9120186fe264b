#!/usr/bin/env node
// A hostile broker for soak runs: the dev broker, driven by a seeded random
// plan that sends requests and mixes in faults (dropped connections, stalled
// reads, garbage, oversize and out-of-order frames, cancels for unknown ids,
// repeated request ids, 4401 closes and, rarely, a welcome that never
// comes). It keeps a ledger of every request and of how each one ended, so
// a run can check that the agent answered each exactly once. The same seed
// replays the same plan (the agent's timing still varies). Library:
// startChaosBroker(options); command: see usage().

import { pathToFileURL } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { intOption, parseCommandLine, stopOnSignals } from './lib/common.mjs';
import { TOKEN_REJECTED, startBroker } from './devbroker.mjs';

// One byte over the agent's limit for a received message.
export const OVERSIZE_BYTES = 8 * 1024 * 1024 + 1;

// mulberry32: small, fast and good enough to pick faults; a seed gives one
// sequence on every platform.
export function seededRandom(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    pick(weights) {
      const total = Object.values(weights).reduce((s, w) => s + w, 0);
      let r = next() * total;
      for (const [k, w] of Object.entries(weights)) {
        if ((r -= w) < 0) return k;
      }
      return Object.keys(weights).at(-1);
    },
  };
}

// What a connection does after its welcome, step by step, and how likely
// each step is. Faults that end the connection are rare enough that a
// session carries some requests first.
export const DEFAULT_STEPS = Object.freeze({
  request: 60,
  cancel: 12,
  duplicate: 4,
  unknownCancel: 4,
  garbage: 4,
  outOfOrder: 4,
  stall: 3,
  drop: 2,
  reject: 1,
  oversize: 1,
});

// The steps that end a connection, for a session that has had its share of
// requests.
const ENDINGS = Object.freeze({ drop: 6, reject: 1, oversize: 1 });

// How a connection is greeted: a 4401 at the hello, a drop at the hello,
// no welcome at all (the agent waits 30 s for it), or a normal welcome.
export const DEFAULT_GREETINGS = Object.freeze({ welcome: 94, reject: 3, drop: 2, silent: 1 });

const GARBAGE = [
  'not json at all\n',
  '{"t":"req","id":\n',
  '[1,2,3]\n',
  '"just a string"\n',
  '{"t":"req","id":"g","op":"chat","payload":{"model":', // cut off
  '\u0000\u0001\u0002\n',
  '{}\n',
  '{"t":42}\n',
];

export class ChaosBroker {
  constructor(broker, { seed, steps = DEFAULT_STEPS, greetings = DEFAULT_GREETINGS, models, gapMs = [0, 40], maxOpen = 4, sessionRequests = Infinity, longSessionEvery = 0, longSessionMs = 61_000, maxRequests = Infinity, log = () => {} }) {
    this.broker = broker;
    this.seed = seed;
    this.rng = seededRandom(seed);
    this.steps = steps;
    this.greetings = greetings;
    this.models = models;
    this.gapMs = gapMs;
    this.maxOpen = maxOpen;
    // After this many requests a session is ended by one of the faults that
    // end connections, so a run gets its reconnects even when the dice do
    // not bring them.
    this.sessionRequests = sessionRequests;
    // Every longSessionEvery-th session (0: none) outlasts longSessionMs
    // before it ends. The agent starts its back-off afresh after a session of
    // a minute or more, so these keep a long run's reconnects from all
    // waiting the full 30 s.
    this.longSessionEvery = longSessionEvery;
    this.longSessionMs = longSessionMs;
    // Past this many requests in all, sessions stay open but idle.
    this.maxRequests = maxRequests;
    this.log = log;
    // Every request sent: { id, conn, request, sentAt, cancelled, outcome }
    // where outcome is 'end', 'err', 'cut' (the connection ended first) or
    // null while it runs.
    this.ledger = [];
    this.faults = {};
    this.connectionsSeen = 0;
    this.sessions = 0;
    this.stopped = false;
    // While set, sessions send nothing: a run measures the agent at rest.
    this.hold = false;
    this.#plans = new Map();
    this.#nextId = 1;
    broker.setToken((token, hello, conn) => {
      const { greeting } = this.#plan(conn);
      // A drop right after the hello, before any welcome.
      if (greeting === 'drop') conn.drop({ reset: this.rng.chance(0.5) });
      return greeting !== 'reject';
    });
    broker.setWelcome((hello, conn) => (this.#plan(conn).greeting === 'silent' ? null : { max_concurrency: maxOpen }));
    this.#loop = this.#acceptLoop();
  }

  #plans;
  #nextId;
  #loop;

  #count(fault) {
    this.faults[fault] = (this.faults[fault] ?? 0) + 1;
  }

  #plan(conn) {
    let plan = this.#plans.get(conn);
    if (!plan) {
      plan = { greeting: this.rng.pick(this.greetings) };
      if (plan.greeting !== 'welcome') this.#count(`greeting:${plan.greeting}`);
      this.#plans.set(conn, plan);
    }
    return plan;
  }

  async #acceptLoop() {
    while (!this.stopped) {
      let conn;
      try {
        conn = await this.broker.nextConnection({ timeoutMs: 3_600_000 });
      } catch {
        return;
      }
      this.connectionsSeen++;
      this.#drive(conn).catch((err) => this.log(`connection #${conn.index}: ${err.message}`));
    }
  }

  async #drive(conn) {
    try {
      await conn.waitWelcomed({ timeoutMs: 60_000 });
    } catch {
      return; // rejected at the hello, or gone before it
    }
    if (this.#plan(conn).greeting !== 'welcome') {
      await conn.waitClosed({ timeoutMs: 120_000 }).catch(() => {});
      return;
    }
    this.sessions++;
    const long = this.longSessionEvery > 0 && this.sessions % this.longSessionEvery === 0;
    const startedAt = Date.now();
    const mine = [];
    while (!this.stopped && conn.open) {
      const shareDone = mine.length >= this.sessionRequests;
      const mustLast = long && Date.now() - startedAt < this.longSessionMs;
      if (this.hold || this.ledger.length >= this.maxRequests || (shareDone && mustLast)) {
        await delay(50);
        continue;
      }
      const step = shareDone ? this.rng.pick(ENDINGS) : this.rng.pick(this.steps);
      const ended = await this.#step(conn, step, mine).catch((err) => {
        // The connection went while a step used it: that is a drop too.
        if (conn.open) throw err;
        return true;
      });
      if (ended) break;
      const [lo, hi] = this.gapMs;
      await delay(this.rng.int(lo, hi));
      // Keep at most maxOpen requests unanswered, so the agent is busy but
      // not refusing everything.
      while (conn.open && !this.stopped && mine.filter((e) => e.outcome === null && !e.request.finished).length >= this.maxOpen) {
        await delay(5);
      }
    }
    await conn.waitClosed({ timeoutMs: 120_000 }).catch(() => {});
    this.#settle(mine);
  }

  // Marks how each request of a closed connection ended.
  #settle(entries) {
    for (const e of entries) {
      if (e.outcome !== null) continue;
      e.finals = e.request.finals.length;
      e.outcome = e.request.finished ? e.request.finals.map((r) => r.frame.t).join('+') : 'cut';
    }
  }

  #send(conn, mine, { id, cancelAfterMs } = {}) {
    id ??= `c${this.seed}-${this.#nextId++}`;
    const model = this.models[this.rng.int(0, this.models.length - 1)];
    const op = this.rng.chance(0.2) ? 'generate' : 'chat';
    const request = conn.request({ id, op, model, prompt: `chaos ${id}` });
    // A repeated id shares the request record; count it once in the ledger.
    if (!mine.some((e) => e.request === request)) {
      const entry = { id, conn: conn.index, request, sentAt: Date.now(), cancelled: false, outcome: null };
      this.ledger.push(entry);
      mine.push(entry);
    }
    if (cancelAfterMs !== undefined) {
      setTimeout(() => {
        if (!conn.open || request.finished) return;
        try {
          conn.cancel(id);
        } catch {
          // The connection is closing: its close event has not come yet.
          return;
        }
        for (const e of mine) if (e.request === request) e.cancelled = true;
      }, cancelAfterMs).unref();
    }
    return request;
  }

  // One step; returns true when it ended the connection.
  async #step(conn, step, mine) {
    const rng = this.rng;
    if (step !== 'request') this.#count(step);
    switch (step) {
      case 'request':
        this.#send(conn, mine);
        return false;
      case 'cancel':
        this.#send(conn, mine, { cancelAfterMs: rng.int(0, 400) });
        return false;
      case 'duplicate': {
        const id = `dup${this.seed}-${this.#nextId++}`;
        this.#send(conn, mine, { id });
        this.#send(conn, mine, { id });
        return false;
      }
      case 'unknownCancel':
        conn.cancel(`unknown-${rng.int(0, 1e9)}`);
        return false;
      case 'garbage': {
        const text = GARBAGE[rng.int(0, GARBAGE.length - 1)];
        conn.sendRaw(text, { binary: rng.chance(0.3) });
        return false;
      }
      case 'outOfOrder': {
        // Frames the broker never sends at this point: a second welcome, a
        // pong nobody asked for, frames only the agent sends, and a cancel
        // that comes before its request.
        const kind = rng.int(0, 3);
        if (kind === 0) conn.send({ t: 'welcome', session: 'again', heartbeat_ms: 1, max_concurrency: 1000 });
        else if (kind === 1) conn.send({ t: 'pong', id: 'never-pinged' });
        else if (kind === 2) conn.send({ t: rng.chance(0.5) ? 'end' : 'chunk', id: 'from-the-broker', delta: {} });
        else {
          const id = `early${this.seed}-${this.#nextId++}`;
          conn.cancel(id);
          this.#send(conn, mine, { id });
        }
        return false;
      }
      case 'stall':
        // Below the agent's 10 s write limit: the session must survive it.
        conn.pauseReading();
        await delay(rng.int(100, 3000));
        if (conn.open) conn.resumeReading();
        return false;
      case 'drop':
        // Sometimes with requests in flight, sometimes between them.
        await delay(rng.int(0, 300));
        conn.drop({ reset: rng.chance(0.5) });
        return true;
      case 'reject':
        conn.close(TOKEN_REJECTED, 'invalid token');
        return true;
      case 'oversize':
        conn.sendRaw(Buffer.alloc(OVERSIZE_BYTES, 0x20), { binary: rng.chance(0.5) });
        return true;
      default:
        throw new Error(`unknown step ${step}`);
    }
  }

  // Counts of the ledger: how many requests ended how.
  summary() {
    const outcomes = {};
    for (const e of this.ledger) {
      const key = e.outcome ?? (e.request.finished ? 'answered' : 'open');
      outcomes[key] = (outcomes[key] ?? 0) + 1;
    }
    // How connections ended: who closed them, with which status.
    const closes = {};
    for (const c of this.broker.connections) {
      const key = c.closeInfo ? `${c.closeInfo.by}:${c.closeInfo.code}` : 'open';
      closes[key] = (closes[key] ?? 0) + 1;
    }
    return { seed: this.seed, connections: this.connectionsSeen, sessions: this.sessions, requests: this.ledger.length, outcomes, faults: { ...this.faults }, closes };
  }

  // Problems a run must not have: an answer with more or other than exactly
  // one final frame per "req" frame, or a frame the dev broker flagged. A
  // request cut off by its connection's end has no answer to check.
  problems() {
    const out = [];
    for (const e of this.ledger) {
      const finals = e.request.finals.length;
      if (finals > e.request.expectedFinals) out.push(`request ${e.id}: ${finals} final frames for ${e.request.expectedFinals} req frame(s)`);
    }
    for (const v of this.broker.violations) {
      // Frames about ids from before a reconnect, or about the broker's own
      // early cancel, are not faults of the agent; all else is.
      out.push(`connection #${v.connection}: ${v.kind}: ${v.message}`);
    }
    return out;
  }

  // Resolves once every request sent so far is answered or cut.
  async drain({ timeoutMs = 60_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    while (this.ledger.some((e) => e.outcome === null && !e.request.finished && !e.request.conn.closeInfo)) {
      if (Date.now() > deadline) throw new Error('requests still unanswered after the drain time');
      await delay(20);
    }
  }

  async close() {
    this.stopped = true;
    await this.broker.close();
    await this.#loop;
  }
}

// Starts a chaos broker on 127.0.0.1. Options: seed (required), port (0 =
// any), models (names the requests ask for), steps and greetings (weights,
// see the defaults), gapMs ([min, max] between steps), maxOpen (requests
// in flight per connection; also the welcome's max_concurrency),
// sessionRequests (requests before a session is ended on purpose),
// longSessionEvery and longSessionMs (every so many sessions, one that
// lasts at least that long before it is ended),
// maxRequests (requests in all; then sessions idle), log.
export async function startChaosBroker(options) {
  if (!Number.isInteger(options.seed)) throw new Error('startChaosBroker: seed must be an integer');
  const broker = await startBroker({ port: options.port ?? 0, log: options.brokerLog });
  return new ChaosBroker(broker, options);
}

function usage() {
  return `usage: node tools/chaosbroker.mjs --seed N [options]

A broker that serves an agent requests mixed with faults, from a seeded plan.

  --seed N        seed of the plan (required; the same seed replays it)
  --port N        port on 127.0.0.1 (default 8765; 0 = any free port)
  --models LIST   models to ask for, comma-separated (default llama3.2:3b)
  --max-open N    requests in flight per connection (default 4)
  --verbose       log the dev broker's events
`;
}

async function main() {
  const values = parseCommandLine(
    {
      seed: { type: 'string' },
      port: { type: 'string' },
      models: { type: 'string' },
      'max-open': { type: 'string' },
      verbose: { type: 'boolean' },
    },
    usage(),
  );
  if (values.seed === undefined) {
    process.stderr.write(`--seed is required\n\n${usage()}`);
    process.exit(2);
  }
  const seed = intOption(values, 'seed', 0);
  const log = (line) => process.stderr.write(`${new Date().toISOString()} ${line}\n`);
  const chaos = await startChaosBroker({
    seed,
    port: intOption(values, 'port', 8765, { min: 0 }),
    models: (values.models ?? 'llama3.2:3b').split(','),
    maxOpen: intOption(values, 'max-open', 4, { min: 1 }),
    log,
    brokerLog: values.verbose ? log : undefined,
  });
  log(`chaos broker (seed ${seed}) at ${chaos.broker.url}`);
  const timer = setInterval(() => log(JSON.stringify(chaos.summary())), 10_000);
  stopOnSignals(async () => {
    clearInterval(timer);
    await chaos.close();
    log(JSON.stringify(chaos.summary()));
    for (const p of chaos.problems()) log(`problem: ${p}`);
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`chaosbroker: ${err.message}\n`);
    process.exit(1);
  });
}
