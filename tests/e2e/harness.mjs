// Runs the real agent executable against the dev broker and the fakes, and
// reads what it says. The executable comes from the environment that ctest
// sets:
//   AGENT_EXE     path of agent (native) or agent.exe (Windows build)
//   AGENT_RUNNER  optional program that runs it (scripts/wine-run for agent.exe)
// Without AGENT_EXE the native build in build/native is used, so that
// `node --test tests/e2e/` works by hand after a native build.
//
// Everything a test starts goes into a Fixture, which stops it when the test
// (or the suite) ends, whether it passed or not. Agents still running when
// this process exits are killed, so no agent outlives a crashed test file.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { Waiters, delay } from '../../tools/lib/common.mjs';
import { startBroker } from '../../tools/devbroker.mjs';
import { startFakeAccount } from '../../tools/fake-account.mjs';
import { OLLAMA_PORT, startFakeOllama } from '../../tools/fake-ollama.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function resolveExe() {
  const given = process.env.AGENT_EXE;
  const exe = given ? path.resolve(given) : path.join(ROOT, 'build/native/agent');
  if (!fs.existsSync(exe)) {
    throw new Error(
      given
        ? `AGENT_EXE=${given}: no such file; build the agent first`
        : `no agent at ${exe}: build it (cmake --preset native && cmake --build --preset native --target agent) or set AGENT_EXE`,
    );
  }
  return exe;
}

export const AGENT_EXE = resolveExe();
export const RUNNER = process.env.AGENT_RUNNER ? path.resolve(process.env.AGENT_RUNNER) : '';
// The Windows build runs under Wine. Wine turns SIGINT into the console's
// Ctrl-C event, so interrupts are tested there too; SIGTERM, though, ends
// the Windows process outright, and its descriptors are Wine's.
export const ON_WINE = AGENT_EXE.toLowerCase().endsWith('.exe');
// A cold Wine start takes a few seconds before the agent's first line.
export const START_MS = ON_WINE ? 30000 : 10000;

// Reasons shown for what cannot be checked under Wine. (The Ollama path's
// HTTP client is the same code on both builds, so what it does is checked
// under Wine too: each line relayed at once, a cut-off answer an error, an
// aborted call's connection closed.)
export const WINE_NO_PROC = ON_WINE && "under Wine /proc shows Wine's own descriptors and threads, not the Windows program's handles";

// A path of this machine as the agent sees it: Wine maps / to drive Z:.
export function agentPath(p) {
  return ON_WINE ? 'Z:' + path.resolve(p).replaceAll('/', '\\') : p;
}

const STAMP = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z (.*)$/s;

const live = new Set();
function killAllNow() {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAllNow);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    killAllNow();
    process.exit(130);
  });
}

// The environment of an agent: this process's own, without any setting of
// the agent's (TW_*, OLLAMA_HOST) or proxy that could leak in from the
// caller, plus the test's settings.
function agentEnvironment(settings) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('TW_') || k === 'OLLAMA_HOST' || /^(https?|all|no)_proxy$/i.test(k)) continue;
    env[k] = v;
  }
  // Machines differ in their GPU: unless a test names the settings (null
  // for "unset", to see the detection), the agent advertises no GPU, as on
  // a machine without one.
  const defaults = { TW_GPU: 'unknown', TW_VRAM_MB: '0' };
  for (const [k, v] of Object.entries(defaults)) if (!(k in settings)) env[k] = v;
  for (const [k, v] of Object.entries(settings)) {
    if (v !== undefined && v !== null) env[k] = String(v);
  }
  return env;
}

function describeMatch(match) {
  if (typeof match === 'string') return JSON.stringify(match);
  if (match instanceof RegExp) return String(match);
  return match.name || 'a line matching the predicate';
}

function lineMatches(record, match) {
  if (typeof match === 'string') return record.text === match;
  if (match instanceof RegExp) return match.test(record.text);
  return match(record);
}

// One run of the agent executable.
export class AgentProcess {
  // user: { uid, gid } to run as another account (the test must be root);
  // exe: another build of the agent than AGENT_EXE.
  constructor({ args = [], env = {}, name = 'agent', user, exe = AGENT_EXE } = {}) {
    this.name = name;
    this.args = args;
    this.startedAt = Date.now();
    // Every standard error line: { text, raw, at, mono, stamp }; text is the
    // message after the time stamp.
    this.lines = [];
    // Lines that break the log format, with the reason.
    this.badLines = [];
    this.stdout = '';
    this.exit = null;
    this.waiters = new Waiters();
    this.#stderrRest = '';

    const command = RUNNER ? RUNNER : exe;
    const argv = RUNNER ? [exe, ...args] : args;
    this.child = spawn(command, argv, { env: agentEnvironment(env), stdio: ['ignore', 'pipe', 'pipe'], ...user });
    this.pid = this.child.pid;
    live.add(this.child);
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.stdout += d;
      this.waiters.notify();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => this.#onStderr(d));
    this.child.on('error', (err) => {
      this.exit = { code: null, signal: null, error: err, at: Date.now() };
      live.delete(this.child);
      this.waiters.notify();
    });
    // 'close' comes after both pipes are drained, so every line is in. A
    // process the agent left behind (Wine's debugger after a crash) may hold
    // the pipes open, so the exit counts after a short grace all the same.
    this.child.on('exit', (code, signal) => {
      live.delete(this.child);
      setTimeout(() => {
        this.child.stdout.destroy();
        this.child.stderr.destroy();
        this.#finish(code, signal);
      }, 1000).unref();
    });
    this.child.on('close', (code, signal) => this.#finish(code, signal));
  }

  #stderrRest;

  #finish(code, signal) {
    if (this.exit) return;
    if (this.#stderrRest) this.#addLine(this.#stderrRest, true);
    this.#stderrRest = '';
    this.exit = { code, signal, at: Date.now() };
    live.delete(this.child);
    this.waiters.notify();
  }

  #onStderr(data) {
    const parts = (this.#stderrRest + data).split('\n');
    this.#stderrRest = parts.pop();
    for (const raw of parts) this.#addLine(raw, false);
    this.waiters.notify();
  }

  #addLine(raw, unterminated) {
    let text = raw;
    const record = { raw, text, at: Date.now(), mono: performance.now(), stamp: null };
    const bad = (why) => this.badLines.push({ line: raw, why });
    if (text.endsWith('\r')) {
      bad('ends with a carriage return before the line feed');
      text = text.slice(0, -1);
    }
    if (unterminated) bad('has no line feed at the end of the output');
    const m = STAMP.exec(text);
    if (!m) {
      bad('has no "YYYY-MM-DDTHH:MM:SSZ " time stamp');
    } else {
      const [, y, mo, d, h, mi, s] = m.map(Number);
      const stamp = Date.UTC(y, mo - 1, d, h, mi, s);
      // Whole seconds, UTC: the stamp lies within the second the line arrived.
      if (stamp > record.at + 1000 || stamp < record.at - 2000) {
        bad(`time stamp is not the current UTC time (${new Date(stamp).toISOString()} for a line received at ${new Date(record.at).toISOString()})`);
      }
      record.stamp = stamp;
      text = m[7];
    }
    record.text = text;
    this.lines.push(record);
  }

  get running() {
    return this.exit === null;
  }

  // The messages, without what says only whether this machine can be kept
  // awake (it has systemd-logind or not), which tests do not choose.
  texts() {
    return this.lines.map((l) => l.text).filter((t) => !t.startsWith('keeping the machine awake: '));
  }

  // The last lines, for failure messages.
  tail(n = 20) {
    const shown = this.lines.slice(-n).map((l) => `    ${l.raw}`);
    return shown.length ? shown.join('\n') : '    (nothing on standard error)';
  }

  #exitText() {
    if (!this.exit) return 'still running';
    if (this.exit.error) return `could not start: ${this.exit.error.message}`;
    return this.exit.signal ? `killed by ${this.exit.signal}` : `exit status ${this.exit.code}`;
  }

  // Resolves with the first line at or after index `from` that matches: the
  // exact message text, a regular expression on it, or a predicate on the
  // record. Fails with what the agent said instead when it exits first or
  // the time runs out.
  waitLine(match, { timeoutMs = 5000, from = 0 } = {}) {
    return this.waiters.until(
      () => {
        for (let i = from; i < this.lines.length; i++) if (lineMatches(this.lines[i], match)) return this.lines[i];
        if (this.exit) {
          throw new Error(`${this.name} ended (${this.#exitText()}) without logging ${describeMatch(match)}; its last lines:\n${this.tail()}`);
        }
        return null;
      },
      { timeoutMs, what: () => `${this.name} to log ${describeMatch(match)}; its last lines:\n${this.tail()}` },
    );
  }

  // Resolves with the first n matching lines once that many have come.
  waitLines(match, n, { timeoutMs = 5000, from = 0 } = {}) {
    const described = `${n} lines matching ${describeMatch(match)}`;
    return this.waiters.until(
      () => {
        const found = this.linesMatching(match, from);
        if (found.length >= n) return found.slice(0, n);
        if (this.exit) throw new Error(`${this.name} ended (${this.#exitText()}) before logging ${described}; its last lines:\n${this.tail()}`);
        return null;
      },
      { timeoutMs, what: () => `${this.name} to log ${described}; its last lines:\n${this.tail()}` },
    );
  }

  // Lines matching, from index `from` on.
  linesMatching(match, from = 0) {
    return this.lines.slice(from).filter((l) => lineMatches(l, match));
  }

  waitStdout(check, { timeoutMs = 5000, what = 'output' } = {}) {
    return this.waiters.until(
      () => {
        const v = check(this.stdout);
        if (v) return v;
        if (this.exit) throw new Error(`${this.name} ended (${this.#exitText()}) before writing ${what}; standard output: ${JSON.stringify(this.stdout)}\n${this.tail()}`);
        return null;
      },
      { timeoutMs, what: () => `${this.name} to write ${what} on standard output (so far ${JSON.stringify(this.stdout)})` },
    );
  }

  waitExit({ timeoutMs = 5000 } = {}) {
    return this.waiters.until(() => this.exit, {
      timeoutMs,
      what: () => `${this.name} to exit; its last lines:\n${this.tail()}`,
    });
  }

  signal(sig) {
    if (this.running) this.child.kill(sig);
  }

  // Ends the agent: SIGINT first (the user's Ctrl-C; natively it also lets
  // the sanitizers report at exit), then SIGKILL after a grace period.
  async stop({ graceMs = 5000 } = {}) {
    if (this.running) {
      this.signal('SIGINT');
      try {
        await this.waitExit({ timeoutMs: graceMs });
      } catch {
        this.signal('SIGKILL');
      }
    }
    if (this.running) await this.waitExit({ timeoutMs: 10000 });
    return this.exit;
  }

  // Checks the whole output: every standard error line carries the time
  // stamp and ends with one line feed (a sanitizer report would not), and
  // none of the given secrets was ever printed.
  assertCleanOutput(secrets = []) {
    assert.deepEqual(this.badLines, [], `${this.name} wrote malformed log lines`);
    const all = this.stdout + '\n' + this.lines.map((l) => l.raw).join('\n');
    for (const s of secrets) {
      if (typeof s === 'string' && s.length > 0) {
        assert.ok(!all.includes(s), `${this.name} printed a secret (${s.length} characters, starting ${JSON.stringify(s.slice(0, 4))})`);
      }
    }
  }
}

// Binds 11434 for a moment to prove that nothing (a real Ollama, another
// test run) listens there.
export async function assertOllamaPortFree() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', (err) => {
      reject(
        err.code === 'EADDRINUSE'
          ? new Error(`127.0.0.1:${OLLAMA_PORT} is taken (a real Ollama, or another test run?): the end-to-end tests need it free; stop whatever listens there and run them again`)
          : err,
      );
    });
    server.listen({ port: OLLAMA_PORT, host: '127.0.0.1', exclusive: true }, resolve);
  });
  await new Promise((resolve) => server.close(resolve));
}

// A loopback URL on which nothing listens: the port was free a moment ago.
export async function unreachableBrokerURL() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen({ port: 0, host: '127.0.0.1' }, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `ws://127.0.0.1:${port}/agent`;
}

// Everything one test (or one suite) starts, stopped in reverse order by
// close(). fixture(t) closes it when the test ends.
// The test CA's material (tests/data/tls): a CA no system trusts, and the
// certificate for localhost it issued.
export const TLS_DATA = path.join(ROOT, 'tests/data/tls');

// A TLS front of a plain server on 127.0.0.1 (the dev broker, the fake
// account service), with the certificate for localhost from the test CA.
export async function tlsFront(port) {
  const sockets = new Set();
  const server = tls.createServer(
    {
      key: fs.readFileSync(path.join(TLS_DATA, 'localhost.key')),
      cert: fs.readFileSync(path.join(TLS_DATA, 'localhost.pem')),
    },
    (client) => {
      const upstream = net.connect(port, '127.0.0.1');
      sockets.add(client).add(upstream);
      client.pipe(upstream).pipe(client);
      for (const s of [client, upstream]) s.on('error', () => { client.destroy(); upstream.destroy(); });
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return { port: server.address().port, close };
}

export class Fixture {
  #closers = [];
  #agents = [];

  #own(close) {
    this.#closers.push(close);
  }

  async close() {
    const errors = [];
    for (const close of this.#closers.reverse()) {
      try {
        await close();
      } catch (err) {
        errors.push(err);
      }
    }
    this.#closers = [];
    if (errors.length) throw errors[0];
  }

  // The fake Ollama on its fixed port. A taken port fails at once with a
  // message that says so.
  async ollama(options = {}) {
    let fake;
    try {
      fake = await startFakeOllama({ port: OLLAMA_PORT, ...options });
    } catch (err) {
      if (err.code === 'EADDRINUSE') {
        throw new Error(`the fake Ollama cannot listen: ${err.message}`);
      }
      throw err;
    }
    this.#own(() => fake.close());
    return fake;
  }

  // A broker whose waitForAgent, when it times out, tells what the agents
  // of this fixture logged meanwhile: a connection that never came is
  // explained there.
  async broker(options = {}) {
    const broker = await startBroker({ port: 0, ...options });
    this.#own(() => broker.close());
    const waitForAgent = broker.waitForAgent.bind(broker);
    broker.waitForAgent = async (opts) => {
      try {
        return await waitForAgent(opts);
      } catch (err) {
        for (const agent of this.#agents) err.message += `\n${agent.name}'s last lines:\n${agent.tail()}`;
        throw err;
      }
    };
    return broker;
  }

  async account(options = {}) {
    const account = await startFakeAccount({ port: 0, ...options });
    this.#own(() => account.close());
    return account;
  }

  tempDir() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-'));
    this.#own(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
  }

  // Starts the agent; `env` holds its TW_* settings.
  agent({ args = [], env = {}, name, user, exe } = {}) {
    const agent = new AgentProcess({ args, env, user, exe, name: name ?? (args.length ? `agent ${args.join(' ')}` : 'agent') });
    this.#agents.push(agent);
    this.#own(() => agent.stop());
    return agent;
  }
}

export function fixture(t) {
  const f = new Fixture();
  t.after(() => f.close());
  return f;
}

// Text of a received frame as the protocol writes strings: the agent escapes
// <, >, & and the two line separators even inside raw JSON values.
export function htmlSafe(json) {
  return json
    .replaceAll('<', '\\u003c')
    .replaceAll('>', '\\u003e')
    .replaceAll('&', '\\u0026')
    .replaceAll('\u2028', '\\u2028')
    .replaceAll('\u2029', '\\u2029');
}

// Sends a request the agent admits. A request's slot comes back only after
// its final frame has been written, so a request sent the moment that frame
// arrives may still find the slot taken and be refused as overloaded; it is
// sent again (with a new id) until admitted, for at most timeoutMs. Resolves
// once the request has its first chunk or its final frame; sentMono is when
// the admitted one went out.
export async function admitted(conn, options, { timeoutMs = 2000 } = {}) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const sentMono = performance.now();
    const r = conn.request(options);
    r.sentMono = sentMono;
    await conn.waiters.until(() => r.chunks.length > 0 || r.finished, { what: `an answer to request ${r.id}` });
    const refused = r.finished && r.chunks.length === 0 && r.final.frame?.code === 'overloaded';
    if (!refused) return r;
    if (performance.now() > deadline) throw new Error(`requests still refused as overloaded ${timeoutMs} ms after the previous one ended`);
    await delay(20);
  }
}

// Gaps in seconds between the arrival times of the given line records.
export function gapsSeconds(records) {
  const out = [];
  for (let i = 1; i < records.length; i++) out.push((records[i].mono - records[i - 1].mono) / 1000);
  return out;
}

export { delay };
