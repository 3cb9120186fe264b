// Running programs to their end with their output in files, and the
// service control manager's part under Wine: shared by the end-to-end
// tests that install the agent as a service.
//
// Wine facts this works with:
// - A Wine service takes its environment from HKLM\System\CurrentControlSet\
//   Control\Session Manager\Environment, read when the wineserver starts,
//   and ignores the service's own Environment value (which Windows honours).
//   The settings go there, in a prefix of the service tests' own so that no
//   other test's Wine programs see them, and the prefix's wineserver is
//   restarted.
// - Services need a wineserver that outlives the commands (`wineserver -p`).
// - Wine's `net stop` does not wait for the service to stop (Windows's does).
// - Wine's helper processes (services.exe and the rest) live on and keep the
//   standard output of whoever started them, so Wine commands write to files.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { AGENT_EXE, ON_WINE, RUNNER, START_MS, agentPath, delay } from './harness.mjs';
import { Waiters } from '../../tools/lib/common.mjs';

export const SERVICE = 'TarnwickAgent';
export const PIPE = '\\\\.\\pipe\\hearthlink-agent';

// The control-pipe client of the tests (node cannot open a Windows named
// pipe), and systemd's end of the notification socket on POSIX.
export const HELPER = process.env.IPC_HELPER_EXE
  ? path.resolve(process.env.IPC_HELPER_EXE)
  : path.join(path.dirname(AGENT_EXE), 'tests', ON_WINE ? 'ipc_helper.exe' : 'ipc_helper');

const ENVIRONMENT_KEY = 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment';

// The environment of a program a test starts itself: none of the caller's
// agent settings, and no proxy that would carry loopback calls elsewhere.
export function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('TW_') && k !== 'OLLAMA_HOST' && !/^(https?|all|no)_proxy$/i.test(k)) env[k] = v;
  }
  return { ...env, ...extra };
}

// Runs a program to its end with its output in files (see above) and
// resolves with its exit status and output.
export function run(command, args, { env = cleanEnv(), timeoutMs = 60000 } = {}) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'tw-run-'));
  const outPath = path.join(dir, 'out');
  const errPath = path.join(dir, 'err');
  const out = fs.openSync(outPath, 'w');
  const err = fs.openSync(errPath, 'w');
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', out, err] });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(command)} ${args.join(' ')}: no exit after ${timeoutMs} ms`));
    }, timeoutMs);
    const finish = (code, error) => {
      clearTimeout(timer);
      fs.closeSync(out);
      fs.closeSync(err);
      const result = { code, stdout: fs.readFileSync(outPath, 'utf8'), stderr: fs.readFileSync(errPath, 'utf8') };
      fs.rmSync(dir, { recursive: true, force: true });
      if (error) reject(error);
      else resolve(result);
    };
    child.on('error', (e) => finish(null, e));
    child.on('exit', (code) => finish(code, null));
  });
}

// The line a client reads for one request over a Unix socket, written by
// node: a peer independent of the agent's own client code.
export function socketExchange(socketPath, text) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection({ path: socketPath });
    let got = '';
    sock.setEncoding('utf8');
    sock.on('connect', () => sock.write(text));
    sock.on('data', (d) => (got += d));
    sock.on('error', reject);
    sock.on('close', () => resolve(got));
    sock.setTimeout(10000, () => sock.destroy(new Error('no answer within 10 s')));
    // The client closes its side once it has all the lines it expects.
    sock.on('data', () => {
      const want = text.split('\n').length - 1;
      if (got.split('\n').length - 1 >= want) sock.end();
    });
  });
}

// systemd's part played by the test: INVOCATION_ID, the notification
// socket, SIGTERM. The agent runs in the test's fixture f.
export class SystemdHost {
  constructor(f) {
    this.f = f;
    this.notices = [];
    this.waiters = new Waiters();
  }

  async start(env) {
    const dir = this.f.tempDir();
    this.socket = path.join(dir, 'run', 'agent.sock');
    const notifyPath = path.join(dir, 'notify.sock');
    this.listener = spawn(HELPER, ['notify-listen', notifyPath], { stdio: ['ignore', 'pipe', 'inherit'] });
    let rest = '';
    this.listener.stdout.setEncoding('utf8');
    this.listener.stdout.on('data', (d) => {
      const parts = (rest + d).split('\n');
      rest = parts.pop();
      this.notices.push(...parts);
      this.waiters.notify();
    });
    await this.waitNotice('listening');
    this.agent = this.f.agent({
      name: 'agent under systemd',
      env: { ...env, INVOCATION_ID: 'e2e0123456789abcdef', NOTIFY_SOCKET: notifyPath, TW_CONTROL_SOCKET: this.socket },
    });
    await this.waitNotice('READY=1', START_MS);
    // READY=1 goes out as the control task starts, as the SCM hears
    // "running"; the socket is bound a moment later.
    for (const deadline = performance.now() + 5000; !fs.existsSync(this.socket); await delay(20)) {
      assert.ok(performance.now() < deadline, `no control socket at ${this.socket} 5 s after READY=1`);
    }
  }

  waitNotice(text, timeoutMs = 10000) {
    return this.waiters.until(() => this.notices.includes(text), { timeoutMs, what: `systemd notice ${text} (so far ${JSON.stringify(this.notices)})` });
  }

  async control(cmd) {
    const line = await socketExchange(this.socket, JSON.stringify({ cmd }) + '\n');
    assert.ok(line.endsWith('\n'), `answer to ${cmd}: ${JSON.stringify(line)}`);
    return JSON.parse(line);
  }

  statusCommand(env = {}) {
    return run(AGENT_EXE, ['-status'], { env: cleanEnv({ TW_CONTROL_SOCKET: this.socket, ...env }) });
  }

  logLines() {
    return this.agent.lines.map((l) => l.raw);
  }

  // As WineServiceHost's: the first line since start() that matches.
  async waitLog(match, { timeoutMs = 30000 } = {}) {
    return (await this.agent.waitLine(match, { timeoutMs })).raw;
  }

  async stop() {
    this.agent.signal('SIGTERM');
    await this.waitNotice('STOPPING=1');
    return (await this.agent.waitExit({ timeoutMs: 10000 })).code;
  }

  async cleanup() {
    this.listener?.kill('SIGKILL');
  }
}

// The service control manager's part, under Wine.
export class WineServiceHost {
  constructor() {
    // A prefix of the service tests' own, beside the build they test.
    this.prefix = path.join(path.dirname(AGENT_EXE), 'wineprefix-service');
    this.env = cleanEnv({ WINEPREFIX: this.prefix, WINEDEBUG: '-all' });
    this.dataDir = path.join(this.prefix, 'drive_c', 'ProgramData', 'Tarnwick');
    this.logPath = path.join(this.dataDir, 'agent.log');
    this.logOffset = 0;
    this.settings = [];
  }

  wine(...args) {
    return run(RUNNER, args, { env: this.env });
  }

  wineserver(...args) {
    return run('wineserver', args, { env: this.env });
  }

  // Makes sure the prefix exists (its first use creates it), with no
  // service of ours and no wineserver running.
  async prepare() {
    await this.wine('cmd', '/c', 'exit');
    await this.wineserver('-k');
    await this.wine('sc', 'delete', SERVICE);
  }

  // Registers the service with the given command line (the agent of this
  // build by default) and the settings in `env`, and starts it.
  async start(env, { commandLine = agentPath(AGENT_EXE) } = {}) {
    await this.prepare();
    this.settings = Object.keys(env);
    for (const [name, value] of Object.entries(env)) {
      const r = await this.wine('reg', 'add', ENVIRONMENT_KEY, '/v', name, '/d', String(value), '/f');
      assert.equal(r.code, 0, `reg add ${name}: ${r.stdout}${r.stderr}`);
    }
    // The environment is read when the wineserver starts.
    await this.wineserver('-k');
    await this.wineserver('-p');
    // The service appends to a log an earlier run may have left.
    this.logOffset = fs.existsSync(this.logPath) ? fs.statSync(this.logPath).size : 0;
    const created = await this.wine('sc', 'create', SERVICE, 'binPath=', commandLine);
    assert.equal(created.code, 0, `sc create: ${created.stdout}${created.stderr}`);
    const started = await this.wine('net', 'start', SERVICE);
    assert.match(started.stdout, /was started successfully/, `net start: ${started.stdout}${started.stderr}\n${this.logText()}`);
  }

  async control(cmd) {
    const r = await this.wine(HELPER, 'send', PIPE, cmd);
    assert.equal(r.code, 0, `ipc_helper send ${cmd}: ${r.stdout}${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  statusCommand() {
    return this.wine(AGENT_EXE, '-status');
  }

  async state() {
    const r = await this.wine('sc', 'query', SERVICE);
    return /STATE\s*:\s*\d+\s+(\w+)/.exec(r.stdout)?.[1] ?? r.stdout;
  }

  logText() {
    return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, 'utf8') : '(no log file)';
  }

  // The lines the service logged since start() (complete lines only).
  logLines() {
    if (!fs.existsSync(this.logPath)) return [];
    return fs.readFileSync(this.logPath).subarray(this.logOffset).toString('utf8').split('\n').slice(0, -1);
  }

  // Resolves with the first line since start() whose message (after the
  // time stamp) matches: the exact text or a regular expression.
  async waitLog(match, { timeoutMs = 30000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    const matches = (text) => (typeof match === 'string' ? text === match : match.test(text));
    for (;;) {
      const found = this.logLines().find((l) => matches(l.replace(/^\S+Z /, '')));
      if (found) return found;
      if (Date.now() > deadline) {
        throw new Error(`the service did not log ${match} within ${timeoutMs} ms; its log since the start:\n${this.logLines().slice(-20).join('\n')}`);
      }
      await delay(200);
    }
  }

  // Windows's `net stop` waits until the service reports itself stopped;
  // Wine's returns once the stop control is delivered, so the wait for the
  // STOPPED state is done here.
  async stop({ timeoutMs = 15000 } = {}) {
    const r = await this.wine('net', 'stop', SERVICE);
    assert.match(r.stdout, /was stopped successfully/, `net stop: ${r.stdout}${r.stderr}`);
    const deadline = performance.now() + timeoutMs;
    let state;
    while ((state = await this.state()) !== 'STOPPED') {
      assert.ok(performance.now() < deadline, `the service still reports ${state} ${timeoutMs} ms after net stop`);
      await delay(100);
    }
    return 0;
  }

  async cleanup() {
    await this.wine('net', 'stop', SERVICE);
    await this.wine('sc', 'delete', SERVICE);
    for (const name of this.settings) await this.wine('reg', 'delete', ENVIRONMENT_KEY, '/v', name, '/f');
    await this.wineserver('-k');
  }
}
