#!/usr/bin/env node
// The relay benchmark: one stream source standing in for Ollama, read three
// ways in one run and printed side by side:
//   direct  the source read straight over HTTP (the limit of this machine)
//   agent   through the agent to a broker, one chunk frame per line
//   nginx   through nginx as a streaming reverse proxy (proxy_buffering off)
// Source, direct reader, broker and nginx client live in this one process,
// so every line is stamped where it is generated and measured where it is
// received with the same clock (performance.now()). It prints figures and
// asserts nothing. Usage: node bench/relay.mjs --agent PATH [options]

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';

const OLLAMA_PORT = 11434;
const MODEL = 'bench:latest';

const { values: opt } = parseArgs({
  options: {
    agent: { type: 'string' },
    // A program that runs the agent (scripts/wine-run for agent.exe).
    runner: { type: 'string' },
    nginx: { type: 'string', default: 'nginx' },
    work: { type: 'string', default: path.join(os.tmpdir(), 'tw-relay-bench') },
    lines: { type: 'string', default: '300000' },
    runs: { type: 'string', default: '3' },
    streams: { type: 'string', default: '8' },
    'pace-ms': { type: 'string', default: '10' },
    seconds: { type: 'string', default: '5' },
    // The slow stream: one line every this many ms, as a model that thinks.
    'slow-ms': { type: 'string', default: '300' },
    'slow-lines': { type: 'string', default: '10' },
  },
});
if (!opt.agent) {
  process.stderr.write('usage: node bench/relay.mjs --agent PATH [--runner PATH] [--nginx PATH] [--work DIR] [--lines N] [--runs N] [--streams N] [--pace-ms N] [--seconds S] [--slow-ms N] [--slow-lines N]\n');
  process.exit(2);
}
const FULL_LINES = Number(opt.lines);
const RUNS = Number(opt.runs);
const STREAMS = Number(opt.streams);
const PACE_MS = Number(opt['pace-ms']);
const PACED_LINES = Math.round((Number(opt.seconds) * 1000) / PACE_MS);
const SLOW_MS = Number(opt['slow-ms']);
const SLOW_LINES = Number(opt['slow-lines']);

// ---------------------------------------------------------------------------
// The source: Ollama's chat shape, one stamped line per token. At full speed
// it writes batches of lines and waits only when a whole MiB is queued, so
// the reader, not the generator, sets the pace.

const HEAD = `{"model":"${MODEL}","created_at":"2025-01-15T10:24:31.125379512Z","message":{"role":"assistant","content":" token"},"done":false,"seq":`;
const finalLine = (n) =>
  `{"model":"${MODEL}","created_at":"2025-01-15T10:24:31.125379512Z","message":{"role":"assistant","content":""},"done_reason":"stop","done":true,` +
  `"total_duration":${n},"load_duration":1,"prompt_eval_count":26,"prompt_eval_duration":1,"eval_count":${n},"eval_duration":${n}}\n`;
const line = (seq) => `${HEAD}${seq},"ts":${performance.now()}}\n`;
const LINE_BYTES = Buffer.byteLength(line(123456));
const BATCH = 256;
const QUEUED_MAX = 1024 * 1024;

// Waits for the response to drain or close, and leaves no listener behind
// (events.once would leave the loser's, one per wait).
function drainedOrClosed(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

async function streamFull(res, n) {
  let seq = 0;
  while (seq < n) {
    let batch = '';
    for (let k = 0; k < BATCH && seq < n; k++) batch += line(seq++);
    res.write(batch);
    if (res.writableLength > QUEUED_MAX) {
      await drainedOrClosed(res);
      if (res.destroyed) return;
    }
  }
  res.end(finalLine(n));
}

async function streamPaced(res, n, paceMs) {
  for (let seq = 0; seq < n; seq++) {
    await new Promise((resolve) => setTimeout(resolve, paceMs));
    if (res.destroyed) return;
    res.write(line(seq));
  }
  res.end(finalLine(n));
}

function startSource() {
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    if (req.url === '/api/tags' || req.url === '/api/ps') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ models: req.url === '/api/tags' ? [{ name: MODEL }] : [] }));
      return;
    }
    const body = JSON.parse(Buffer.concat(chunks).toString());
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    if (body.bench.pace_ms > 0) await streamPaced(res, body.bench.lines, body.bench.pace_ms);
    else await streamFull(res, body.bench.lines);
  });
  // The direct reader keeps its connection between phases, which under Wine
  // can be several seconds apart; with node's default of 5 s the server
  // could close it just as the next phase reused it (a reset, and a run lost).
  server.keepAliveTimeout = 10 * 60 * 1000;
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve, reject) => {
    server.once('error', (err) =>
      reject(err.code === 'EADDRINUSE' ? new Error(`127.0.0.1:${OLLAMA_PORT} is taken (a real Ollama?): the benchmark's source needs it; stop it and run again`) : err),
    );
    server.listen({ port: OLLAMA_PORT, host: '127.0.0.1', exclusive: true }, () =>
      resolve({
        close: () => {
          for (const s of sockets) s.destroy();
          return new Promise((r) => server.close(r));
        },
      }),
    );
  });
}

const payload = (lines, paceMs) => ({
  model: MODEL,
  messages: [{ role: 'user', content: 'Why is the sky blue?' }],
  stream: true,
  bench: { lines, pace_ms: paceMs },
});

// ---------------------------------------------------------------------------
// Receivers. Each stream collects one latency sample per line (receive time
// minus the line's stamp) and the times of its first and last line.

class Stream {
  constructor(n) {
    this.samples = new Float64Array(n);
    this.count = 0;
    this.first = 0;
    this.last = 0;
    this.done = null;
    this.finished = new Promise((resolve, reject) => (this.done = { resolve, reject }));
    this.marks = [];
  }

  // Calls fn as soon as `count` lines have arrived (marks in rising order).
  at(count, fn) {
    this.marks.push({ count, fn });
  }

  take(text, now) {
    const at = text.lastIndexOf('"ts":');
    if (at < 0) return;
    if (this.count === 0) this.first = now;
    this.last = now;
    if (this.count < this.samples.length) this.samples[this.count] = now - parseFloat(text.slice(at + 5));
    this.count++;
    if (this.marks.length && this.count === this.marks[0].count) this.marks.shift().fn();
  }
}

// Reads a stream over HTTP (directly from the source, or through nginx).
function httpStream(port, lines, paceMs, agent) {
  const s = new Stream(lines);
  const body = JSON.stringify(payload(lines, paceMs));
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/chat', agent, headers: { 'Content-Type': 'application/json' } }, (res) => {
    res.setEncoding('latin1');
    let rest = '';
    res.on('data', (d) => {
      const now = performance.now();
      const parts = (rest + d).split('\n');
      rest = parts.pop();
      for (const p of parts) s.take(p, now);
    });
    res.on('end', () => s.done.resolve());
    res.on('error', (e) => s.done.reject(e));
  });
  req.on('error', (e) => s.done.reject(e));
  req.end(body);
  return s;
}

// The broker end of the agent's tunnel: welcomes the agent, sends requests
// and reads the chunk frames it gets back.
async function startBroker() {
  const server = http.createServer();
  const wss = new WebSocketServer({ server, path: '/agent', perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  await new Promise((resolve) => server.listen({ port: 0, host: '127.0.0.1' }, resolve));
  const streams = new Map();
  let ws = null;
  let nextId = 0;
  let welcomed;
  const ready = new Promise((resolve) => (welcomed = resolve));
  wss.on('connection', (socket) => {
    let helloSeen = false;
    socket.on('message', (data) => {
      const now = performance.now();
      const text = data.toString('latin1');
      if (!helloSeen) {
        helloSeen = true;
        socket.send(JSON.stringify({ t: 'welcome', session: 'bench', heartbeat_ms: 600000, max_concurrency: STREAMS, req_timeout_ms: 600000 }) + '\n');
        ws = socket;
        welcomed();
        return;
      }
      const idAt = text.indexOf('"id":"') + 6;
      const id = text.slice(idAt, text.indexOf('"', idAt));
      const s = streams.get(id);
      if (!s) return;
      if (text.startsWith('{"t":"chunk"')) s.take(text, now);
      else if (text.startsWith('{"t":"end"')) s.done.resolve();
      else if (text.startsWith('{"t":"err"')) s.done.reject(new Error(`agent answered ${text.trim()}`));
    });
  });
  return {
    url: `ws://127.0.0.1:${server.address().port}/agent`,
    ready,
    stream(lines, paceMs) {
      const id = `b${++nextId}`;
      const s = new Stream(lines);
      streams.set(id, s);
      ws.send(`{"t":"req","id":"${id}","op":"chat","stream":true,"payload":${JSON.stringify(payload(lines, paceMs))}}\n`);
      return s;
    },
    close: () => {
      for (const c of wss.clients) c.terminate();
      wss.close();
      return new Promise((r) => server.close(r));
    },
  };
}

// ---------------------------------------------------------------------------
// Processes: the agent, nginx, and what /proc says about them.

const CLK_TCK = 100;

function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone
    }
  }
  return ticks / CLK_TCK;
}

// Context switches of every live thread: threads that hand each line to
// one another show up here even when no core is busy.
function contextSwitches(pids) {
  let n = 0;
  for (const pid of pids) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        for (const m of fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8').matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
      } catch {
        // the thread ended
      }
    }
  }
  return n;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The part of the resident set that is the process's own, without the pages
// of shared libraries that other processes map too. Of it, the dirty part
// (heap, stacks, written pages) is what the process costs for good; the
// clean part is code and data read from files that no other process happens
// to map now, which the kernel can drop and read again.
function privateMiB(pid) {
  const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = { Clean: 0, Dirty: 0 };
  for (const m of t.matchAll(/^Private_(Clean|Dirty):\s+(\d+) kB$/gm)) kb[m[1]] += Number(m[2]);
  return { total: (kb.Clean + kb.Dirty) / 1024, dirty: kb.Dirty / 1024 };
}

// The proportional set size: each shared page counted as its share among the
// processes that map it.
function pssMiB(pid) {
  const m = /^Pss:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The shared libraries the process maps, by file name.
function mappedLibraries(pid) {
  const names = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)|\.dll$/i.test(file)) names.add(path.basename(file));
  }
  return [...names].sort();
}

// The agent's own process: the child itself, or under a runner (Wine) the
// process whose command line names the agent's executable.
function agentPids(spawned) {
  if (!opt.runner) return [spawned];
  const exe = path.basename(opt.agent);
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (cmd.includes(exe) && !cmd.includes(path.basename(opt.runner))) found.push(Number(name));
    } catch {
      // gone
    }
  }
  return found.length ? found : [spawned];
}

function childPids(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen({ port: 0, host: '127.0.0.1' }, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect({ port, host: '127.0.0.1' }, () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on 127.0.0.1:${port} after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Every process started here, with the signal that stops it cleanly; the
// exit handler kills whatever is left, nginx's workers included.
const children = [];
function track(child, name, stopSignal) {
  children.push({ child, stopSignal });
  child.on('exit', (code, signal) => {
    child.exited = true;
    if (!stopping) process.stderr.write(`relay bench: ${name} exited early (${signal ?? code})\n`);
  });
  return child;
}
let stopping = false;
function killChildren() {
  stopping = true;
  for (const { child } of children) {
    if (child.exited) continue;
    for (const pid of [...childPids(child.pid), child.pid]) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
  }
}
async function stopChildren() {
  stopping = true;
  await Promise.all(
    children.map(async ({ child, stopSignal }) => {
      if (child.exited) return;
      child.kill(stopSignal);
      await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
    }),
  );
  killChildren();
}
process.on('exit', killChildren);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    killChildren();
    process.exit(130);
  });
}

async function startNginx(work) {
  const dir = path.join(work, 'nginx');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
  const port = await freePort();
  const conf = `# Generated by bench/relay.mjs: a streaming reverse proxy in front of the source.
daemon off;
master_process on;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/tmp/client;
  proxy_temp_path ${dir}/tmp/proxy;
  fastcgi_temp_path ${dir}/tmp/fastcgi;
  uwsgi_temp_path ${dir}/tmp/uwsgi;
  scgi_temp_path ${dir}/tmp/scgi;
  upstream source { server 127.0.0.1:${OLLAMA_PORT}; keepalive 16; }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://source;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = track(
    spawn(opt.nginx, ['-p', dir + '/', '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], { stdio: ['ignore', 'ignore', 'inherit'] }),
    'nginx',
    'SIGTERM',
  );
  await waitForPort(port, 5000);
  return { port, pids: () => [child.pid, ...childPids(child.pid)] };
}

// ---------------------------------------------------------------------------
// Statistics and the runs.

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function latencies(streams) {
  const all = [];
  for (const s of streams) for (let i = 0; i < Math.min(s.count, s.samples.length); i++) all.push(s.samples[i]);
  all.sort((a, b) => a - b);
  return { p50: percentile(all, 50), p99: percentile(all, 99), n: all.length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One full-speed stream; returns chunks/s, latency and the CPU seconds the
// relaying process(es) and this process spent.
async function fullSpeedRun(open, relayPids) {
  const cpu0 = relayPids ? cpuSeconds(relayPids()) : 0;
  const self0 = process.cpuUsage();
  const wall0 = performance.now();
  const s = open(FULL_LINES, 0);
  // Switches are counted between 10% and 90% of the stream, while every
  // thread that serves it is alive.
  let switches = NaN;
  if (relayPids) {
    let from = 0;
    s.at(Math.round(FULL_LINES * 0.1), () => (from = contextSwitches(relayPids())));
    s.at(Math.round(FULL_LINES * 0.9), () => (switches = (contextSwitches(relayPids()) - from) / (FULL_LINES * 0.8)));
  }
  await s.finished;
  const wall = (performance.now() - wall0) / 1000;
  const self = process.cpuUsage(self0);
  const relayCpu = relayPids ? cpuSeconds(relayPids()) - cpu0 : NaN;
  return {
    rate: (s.count - 1) / ((s.last - s.first) / 1000),
    ...latencies([s]),
    relayCpu,
    relayBusy: relayCpu / wall,
    switches,
    nodeBusy: (self.user + self.system) / 1e6 / wall,
  };
}

async function pacedRun(open, onTick) {
  const streams = [];
  for (let i = 0; i < STREAMS; i++) streams.push(open(PACED_LINES, PACE_MS));
  const timer = onTick ? setInterval(onTick, 100) : null;
  try {
    await Promise.all(streams.map((s) => s.finished));
  } finally {
    if (timer) clearInterval(timer);
  }
  return latencies(streams);
}

async function main() {
  const work = path.resolve(opt.work);
  fs.mkdirSync(work, { recursive: true });
  const source = await startSource();
  const broker = await startBroker();
  const agentLog = path.join(work, 'agent.log');
  const [program, args] = opt.runner ? [path.resolve(opt.runner), [path.resolve(opt.agent)]] : [path.resolve(opt.agent), []];
  const agent = track(
    spawn(program, args, {
      env: { ...(opt.runner ? process.env : { PATH: process.env.PATH }), TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: 'bench-token', TW_GPU: 'bench' },
      stdio: ['ignore', 'ignore', fs.openSync(agentLog, 'w')],
    }),
    'the agent',
    'SIGINT',
  );
  const connectLimit = opt.runner ? 60000 : 15000;
  const connectTimer = setTimeout(() => {
    process.stderr.write(`relay bench: the agent did not connect within ${connectLimit / 1000} s; its log: ${agentLog}\n`);
    process.exit(1);
  }, connectLimit);
  await broker.ready;
  clearTimeout(connectTimer);

  // Idle: connected, nothing served yet. Measured before nginx starts: it
  // maps the same OpenSSL, and a library's pages that another process maps
  // too are no longer counted as the agent's private memory.
  await new Promise((r) => setTimeout(r, 1000));
  const agentPid = agentPids(agent.pid)[0];
  const rssIdle = rssMiB(agentPid);
  const privateIdle = privateMiB(agentPid);
  const pssIdle = pssMiB(agentPid);
  const libraries = mappedLibraries(agentPid);
  const nginx = await startNginx(work);

  const directAgent = new http.Agent({ keepAlive: true });
  const proxyAgent = new http.Agent({ keepAlive: true });
  const paths = {
    direct: { open: (n, pace) => httpStream(OLLAMA_PORT, n, pace, directAgent), pids: null },
    agent: { open: (n, pace) => broker.stream(n, pace), pids: () => agentPids(agent.pid) },
    nginx: { open: (n, pace) => httpStream(nginx.port, n, pace, proxyAgent), pids: nginx.pids },
  };


  process.stderr.write('relay bench: warming up…\n');
  for (const p of Object.values(paths)) await p.open(5000, 0).finished;

  const full = {};
  for (const [name, p] of Object.entries(paths)) {
    process.stderr.write(`relay bench: ${name}, full speed, ${RUNS} × ${FULL_LINES} lines…\n`);
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await fullSpeedRun(p.open, p.pids));
    full[name] = Object.fromEntries(Object.keys(runs[0]).map((k) => [k, median(runs.map((r) => r[k]))]));
  }

  const paced = {};
  let rssStreams = 0;
  for (const [name, p] of Object.entries(paths)) {
    process.stderr.write(`relay bench: ${name}, ${STREAMS} streams × 1 line / ${PACE_MS} ms for ${opt.seconds} s…\n`);
    paced[name] = await pacedRun(p.open, name === 'agent' ? () => (rssStreams = Math.max(rssStreams, rssMiB(agentPid))) : null);
  }

  // One slow stream: a line that waits in a buffer until the next one comes
  // shows a gap of about the pace, where it should show the relay's own time.
  const slow = {};
  for (const [name, p] of Object.entries(paths)) {
    process.stderr.write(`relay bench: ${name}, 1 stream × ${SLOW_LINES} lines, 1 line / ${SLOW_MS} ms…\n`);
    const s = p.open(SLOW_LINES, SLOW_MS);
    await s.finished;
    const gaps = s.samples.slice(0, Math.min(s.count, SLOW_LINES)).sort((a, b) => a - b);
    slow[name] = { p50: percentile(gaps, 50), max: gaps[gaps.length - 1], n: gaps.length };
  }

  report({ full, paced, slow, rssIdle, privateIdle, pssIdle, libraries, rssStreams });
  await stopChildren();
  await broker.close();
  await source.close();
  directAgent.destroy();
  proxyAgent.destroy();
}

function report({ full, paced, slow, rssIdle, privateIdle, pssIdle, libraries, rssStreams }) {
  const us = (ms) => (Number.isFinite(ms) ? `${Math.round(ms * 1000)}` : '—');
  const ms1 = (ms) => (Number.isFinite(ms) ? ms.toFixed(1) : '—');
  const pct = (x) => (Number.isFinite(x) ? `${Math.round(x * 100)}%` : '—');
  const k = (x) => `${Math.round(x).toLocaleString('en-US')}`;
  const cols = ['direct', 'agent', 'nginx'];
  const row = (label, f) => `  ${label.padEnd(40)}${cols.map((c) => String(f(c)).padStart(17)).join('')}`;
  const added = (set, c) => (c === 'direct' ? '—' : `${us(set[c].p50 - set.direct.p50)} / ${us(set[c].p99 - set.direct.p99)}`);
  const cpuPer100k = (c) => (Number.isFinite(full[c].relayCpu) ? (full[c].relayCpu / FULL_LINES) * 100000 : NaN);

  const out = [];
  out.push('');
  out.push(`relay benchmark: ${LINE_BYTES}-byte lines; node ${process.version}; ${os.cpus().length} CPUs shared with whatever else runs`);
  out.push(`full speed: 1 stream of ${k(FULL_LINES)} lines, median of ${RUNS} runs; realistic pace: ${STREAMS} streams × 1 line / ${PACE_MS} ms, ${k(PACED_LINES)} lines each`);
  out.push('');
  out.push(row('', (c) => ({ direct: 'direct (limit)', agent: 'agent relay', nginx: 'nginx proxy' })[c]));
  out.push('full speed, 1 stream');
  out.push(row('chunks/s', (c) => k(full[c].rate)));
  out.push(row('latency p50 / p99 (ms)', (c) => `${ms1(full[c].p50)} / ${ms1(full[c].p99)}`));
  out.push(row('added p50 / p99 (ms)', (c) => (c === 'direct' ? '—' : `${ms1(full[c].p50 - full.direct.p50)} / ${ms1(full[c].p99 - full.direct.p99)}`)));
  out.push(row('relay CPU busy (of one core)', (c) => pct(full[c].relayBusy)));
  out.push(row('relay CPU s per 100k chunks', (c) => (Number.isFinite(cpuPer100k(c)) ? cpuPer100k(c).toFixed(3) : '—')));
  out.push(row('relay context switches per chunk', (c) => (Number.isFinite(full[c].switches) ? full[c].switches.toFixed(2) : '—')));
  out.push(row('bench process CPU busy (source+reader)', (c) => pct(full[c].nodeBusy)));
  out.push(`realistic pace, ${STREAMS} streams`);
  out.push(row('latency p50 / p99 (µs)', (c) => `${us(paced[c].p50)} / ${us(paced[c].p99)}`));
  out.push(row('added p50 / p99 (µs)', (c) => added(paced, c)));
  out.push(`slow stream, 1 line / ${SLOW_MS} ms (gap from a line's writing at the source to its arrival)`);
  out.push(row('gap median / max (ms)', (c) => `${ms1(slow[c].p50)} / ${ms1(slow[c].max)}`));
  out.push('agent');
  out.push(`  RSS idle ${rssIdle.toFixed(1)} MiB (${privateIdle.total.toFixed(1)} MiB of it private, ${privateIdle.dirty.toFixed(1)} MiB of that dirty; PSS ${pssIdle.toFixed(1)} MiB), with ${STREAMS} streams ${rssStreams.toFixed(1)} MiB (max sampled every 100 ms)`);
  out.push(`  libraries mapped: ${libraries.length ? libraries.join(', ') : 'none'}`);
  out.push('');
  const addedP99 = paced.agent.p99 - paced.direct.p99;
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  out.push('targets');
  const usPerChunk = cpuPer100k('agent') * 10;
  const share = full.agent.rate / full.direct.rate;
  out.push(`  one stream >= 40% of the direct read's:     ${k(full.agent.rate)} of ${k(full.direct.rate)} (${pct(share)}) — ${verdict(share >= 0.4)}`);
  out.push(`  agent CPU <= 2 µs per chunk:                ${Number.isFinite(usPerChunk) ? usPerChunk.toFixed(2) : '—'} µs — ${verdict(usPerChunk <= 2)}`);
  out.push(`  no line held back (slow stream max gap < ${Math.round(SLOW_MS / 3)} ms): ${ms1(slow.agent.max)} ms — ${verdict(slow.agent.max < SLOW_MS / 3)}`);
  out.push(`  added p99 at realistic pace < 1 ms:         ${us(addedP99)} µs — ${verdict(addedP99 < 1)}`);
  // Against nginx the two paths' own p99s are compared: both are measured
  // alike, while a difference of two p99s from separate runs is no
  // percentile of anything (it even goes below zero).
  out.push(`  ... and no worse than nginx's (path p99):   ${us(paced.agent.p99)} µs vs ${us(paced.nginx.p99)} µs — ${verdict(paced.agent.p99 <= paced.nginx.p99)}`);
  out.push(`  idle RSS < 10 MB:                           ${rssIdle.toFixed(1)} MiB — ${verdict(rssIdle * 1.048576 < 10)}`);
  out.push(`  idle private memory ≤ 6 MiB:                ${privateIdle.total.toFixed(1)} MiB — ${verdict(privateIdle.total <= 6)}`);
  out.push('');
  out.push('What limits each figure: a relay whose CPU is near 100% of one core is the bottleneck; when the bench');
  out.push('process is near 100% instead, the source and reader (one node thread) limit it. A relay that is busy');
  out.push('on neither but switches context once or more per chunk is held back by threads handing each line to');
  out.push('one another. Full-speed latency is mostly time spent queued in socket buffers behind earlier lines;');
  out.push('CPU time comes from /proc in 10 ms ticks. Other work on this machine shows up in every figure.');
  process.stdout.write(out.join('\n') + '\n');
}

main().catch((err) => {
  process.stderr.write(`relay bench: ${err.message}\n`);
  killChildren();
  process.exit(1);
});
