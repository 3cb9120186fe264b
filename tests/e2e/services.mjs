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
import path from 'node:path';
import { AGENT_EXE, ON_WINE, RUNNER, agentPath, delay } from './harness.mjs';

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
