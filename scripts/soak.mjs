// The soak run's driver (started by scripts/soak.sh inside a private network
// namespace): the real agent against the chaos broker and the fake Ollama,
// until it has been through the given reconnect cycles and requests. Prints
// the agent's resident memory, open descriptors and threads at the start,
// every --every requests and at the end, and fails on a crash, on a request
// answered other than by exactly one final frame, or on a frame the broker
// flags.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';
import { DEFAULT_STEPS, startChaosBroker } from '../tools/chaosbroker.mjs';
import { startFakeOllama } from '../tools/fake-ollama.mjs';

const MODELS = ['llama3.2:3b', 'qwen2.5:0.5b', 'slow:1b'];
const TOKEN = 'soak-static-token';

const { values } = parseArgs({
  options: {
    agent: { type: 'string', default: 'build/release/agent' },
    requests: { type: 'string', default: '10000' },
    cycles: { type: 'string', default: '1000' },
    every: { type: 'string', default: '1000' },
    'long-every': { type: 'string', default: '5' },
    seed: { type: 'string' },
    log: { type: 'string', default: 'build/soak-agent.log' },
  },
});
const int = (name) => {
  if (!/^\d+$/.test(values[name]) || Number(values[name]) < 1) {
    console.error(`--${name}: expected a positive integer, got ${JSON.stringify(values[name])}`);
    process.exit(2);
  }
  return Number(values[name]);
};
const requests = int('requests');
const cycles = int('cycles');
const every = int('every');
const longEvery = int('long-every');
const seed = values.seed === undefined ? Math.floor(Math.random() * 2 ** 31) : (int('seed'), Number(values.seed));

function figures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return { rssKiB: field('VmRSS'), fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads') };
}

const started = Date.now();
const rows = [];
// Figures of the agent at rest and connected: no request sent meanwhile,
// every one sent answered or cut, a session open (between sessions the
// agent holds fewer descriptors and threads, which would hide a leak or
// fake one), and a moment for request tasks to wind down.
async function row(label, pid, chaos) {
  chaos.hold = true;
  await chaos.drain({ timeoutMs: 60000 });
  const deadline = Date.now() + 120_000;
  // The newest connection, welcomed: an older one that the broker has not
  // yet seen closed does not count, the agent may be waiting for a welcome.
  const inSession = () => chaos.broker.agent !== null && chaos.broker.agent === chaos.broker.connections.at(-1);
  while (!inSession()) {
    if (Date.now() > deadline) throw new Error(`no session open within 120 s for the figures at ${label}`);
    await delay(100);
  }
  await delay(1000);
  const f = figures(pid);
  chaos.hold = false;
  const s = chaos.summary();
  const r = { label, seconds: Math.round((Date.now() - started) / 1000), requests: s.requests, sessions: s.sessions, connections: s.connections, ...f };
  rows.push(r);
  console.log(
    `${label.padEnd(8)} ${String(r.seconds).padStart(6)} s  requests ${String(r.requests).padStart(6)}  ` +
      `sessions ${String(r.sessions).padStart(5)}  connections ${String(r.connections).padStart(5)}  ` +
      `RSS ${String(r.rssKiB).padStart(7)} KiB  fds ${String(r.fds).padStart(3)}  threads ${String(r.threads).padStart(3)}`,
  );
}

const ollama = await startFakeOllama({ models: MODELS, lines: 4, paceMs: 2, behaviors: { 'slow:1b': { paceMs: 40, lines: 20 } } });
// Sessions end once they have had their share of requests (by a drop, a
// 4401 or an oversize frame), not at random besides: each end costs up to
// 30 s of the agent's back-off. Every --long-every-th session lasts a
// minute, after which the agent's back-off starts again at 1 s.
const { drop, reject, oversize, ...steps } = DEFAULT_STEPS;
const chaos = await startChaosBroker({
  seed,
  steps,
  models: [...MODELS, 'not-installed'],
  sessionRequests: Math.max(1, Math.ceil(requests / cycles)),
  longSessionEvery: longEvery,
  longSessionMs: 61_000,
  maxRequests: requests,
  log: (line) => console.log(`chaos: ${line}`),
});
console.log(`soak: seed ${seed} (replay with --seed ${seed}), ${requests} requests over ${cycles} reconnect cycles; agent log in ${values.log}`);

fs.mkdirSync(path.dirname(values.log), { recursive: true });
const logFile = fs.openSync(values.log, 'w');
const env = { ...process.env, TW_BROKER_URL: chaos.broker.url, TW_ACCESS_TOKEN: TOKEN };
for (const k of Object.keys(env)) if (/^(https?|all|no)_proxy$/i.test(k)) delete env[k];
const agent = spawn(values.agent, [], { env, stdio: ['ignore', logFile, logFile] });
let exit = null;
agent.on('exit', (code, signal) => (exit = { code, signal }));
// An interrupted run takes its agent along.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    if (exit === null) agent.kill('SIGKILL');
    process.exit(130);
  });
}

const failures = [];
try {
  await chaos.broker.waitForAgent({ timeoutMs: 15000 });
  // Everything made lazily exists once the first requests have been served.
  await delay(1000);
  await row('start', agent.pid, chaos);
  let next = every;
  while (exit === null) {
    const s = chaos.summary();
    if (s.requests >= next) {
      await row(String(next), agent.pid, chaos);
      next += every;
    }
    if (s.requests >= requests && s.sessions >= cycles) break;
    if (s.requests >= requests && s.connections > 0) {
      // Requests done early: let sessions end on their own until the cycles
      // are there too. Ending the open one now keeps the run going.
      const open = chaos.broker.agent;
      if (open) open.drop();
    }
    await delay(200);
  }
  if (exit !== null) failures.push(`the agent exited during the run: ${JSON.stringify(exit)}`);
  else {
    await row('end', agent.pid, chaos);
  }
} catch (err) {
  failures.push(err.message);
}

agent.kill('SIGTERM');
for (let i = 0; i < 100 && exit === null; i++) await delay(100);
if (exit === null) {
  failures.push('the agent did not stop within 10 s of SIGTERM');
  agent.kill('SIGKILL');
} else if (exit.signal !== null && exit.signal !== 'SIGTERM') failures.push(`the agent ended by signal ${exit.signal}`);
else if (exit.code !== null && exit.code !== 0) failures.push(`the agent exited with status ${exit.code} when asked to stop`);
await chaos.close();
await ollama.close();

const summary = chaos.summary();
console.log(`soak: ${JSON.stringify(summary)}`);
console.log(`soak: ${Math.round((Date.now() - started) / 1000)} s in all`);
failures.push(...chaos.problems());
if (rows.length >= 2) {
  const [a, b] = [rows[0], rows.at(-1)];
  console.log(`soak: start -> end: RSS ${a.rssKiB} -> ${b.rssKiB} KiB, fds ${a.fds} -> ${b.fds}, threads ${a.threads} -> ${b.threads}`);
  if (b.fds > a.fds) failures.push(`open descriptors grew from ${a.fds} to ${b.fds}`);
  if (b.threads > a.threads) failures.push(`threads grew from ${a.threads} to ${b.threads}`);
}
// Memory: from the first checkpoint after the start (the first requests
// warm the allocator up by about half a MiB) to the end, the resident size
// must stay within 4 MiB. Large blocks go back to the system when freed, so
// even the 8 MiB messages leave nothing behind. Over 10,000 requests on one
// agent this catches a leak of half a KiB per request; over 1,000
// reconnects, 4 KiB per reconnect.
if (rows.length >= 3) {
  const [a, b] = [rows[1], rows.at(-1)];
  if (b.rssKiB > a.rssKiB + 4096) failures.push(`resident memory grew from ${a.rssKiB} KiB (at ${a.label}) to ${b.rssKiB} KiB`);
}
// Each welcome held back must have ended its attempt after 30 s (the last
// may still have been waiting when the run stopped).
const silent = summary.faults['greeting:silent'] ?? 0;
const gaveUp = fs.readFileSync(values.log, 'utf8').split('\n').filter((l) => l.includes('no welcome from the broker within 30s')).length;
console.log(`soak: ${silent} welcome(s) held back, ${gaveUp} "no welcome" line(s) in the agent's log`);
if (gaveUp > silent || gaveUp < silent - 1) failures.push(`${silent} welcome(s) held back but ${gaveUp} "no welcome" line(s)`);
for (const f of failures) console.log(`FAIL: ${f}`);
console.log(failures.length ? `soak: FAILED (${failures.length} problem(s))` : 'soak: passed');
process.exit(failures.length ? 1 : 0);
