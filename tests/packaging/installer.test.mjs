// The Windows installer under Wine, in a fresh prefix of its own
// (build/windows/wineprefix-installer): parameters it refuses, a silent
// install and what it registered, read back as the service control manager
// and the registry hold it, an install over a running one, and silent
// uninstalls with and without /PURGE while a tray runs.
//
// From ctest (windows preset): SETUP_EXE, PACKED_AGENT_EXE (the agent.exe
// the installer carries) and IPC_HELPER_EXE.
//
// Wine facts this test works with:
// - Wine's sc has no "qc": the helper reads the configuration through
//   QueryServiceConfigW, as sc does on Windows. Wine keeps no recovery
//   actions (the query answers "invalid level"), so those are checked only
//   where they are kept.
// - Wine's icacls changes nothing and Wine stores no file ACLs, so the data
//   folder's access list cannot be read back here.
// - A Wine service ignores its own "Environment" value (Windows honours it):
//   what the installer wrote there is checked, not what the agent read.
// - Wine's helper processes outlive the commands and keep their standard
//   output, so Wine commands write to files; services need a wineserver
//   that stays (wineserver -p).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WINE_RUN = path.join(ROOT, 'scripts/wine-run');

function required(name) {
  const value = process.env[name];
  if (!value || !fs.existsSync(value)) {
    throw new Error(`${name}=${value ?? ''}: no such file; build the windows preset (target installer) first`);
  }
  return path.resolve(value);
}
const SETUP = required('SETUP_EXE');
const PACKED_AGENT = required('PACKED_AGENT_EXE');
const HELPER = required('IPC_HELPER_EXE');

const SERVICE = 'TarnwickAgent';
const PIPE = '\\\\.\\pipe\\hearthlink-agent';
const SERVICE_KEY = 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\TarnwickAgent';
const RUN_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const UNINSTALL_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnwickAgent';
const INSTALLED_EXE = 'C:\\Program Files\\Tarnwick\\agent.exe';
const VERSION = process.env.AGENT_VERSION || '1.0.0';

const prefix = path.join(path.dirname(SETUP), 'wineprefix-installer');
const drive = path.join(prefix, 'drive_c');
const programDir = path.join(drive, 'Program Files', 'Tarnwick');
const dataDir = path.join(drive, 'ProgramData', 'Tarnwick');
const shortcut = path.join(drive, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Tarnwick Agent.lnk');

const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
for (const k of Object.keys(env)) if (k.startsWith('TW_')) delete env[k];

// Runs a command to its end, its output in files (see above).
function run(command, args, { timeoutMs = 120000 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-installer-'));
  const outPath = path.join(dir, 'out');
  const errPath = path.join(dir, 'err');
  const out = fs.openSync(outPath, 'w');
  const err = fs.openSync(errPath, 'w');
  try {
    const r = spawnSync(command, args, { env, stdio: ['ignore', out, err], timeout: timeoutMs });
    if (r.error) throw new Error(`${path.basename(command)} ${args.join(' ')}: ${r.error.message}`);
    return { code: r.status, stdout: fs.readFileSync(outPath, 'utf8'), stderr: fs.readFileSync(errPath, 'utf8') };
  } finally {
    fs.closeSync(out);
    fs.closeSync(err);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const wine = (...args) => run(WINE_RUN, args);
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

function install(...args) {
  return wine(winPath(SETUP), '/S', ...args);
}

// The silent uninstaller hands over to a copy of itself in the temporary
// folder and returns at once; it is done when the program folder is gone.
async function uninstall(...args) {
  const r = wine(path.join(programDir, 'uninstall.exe'), '/S', ...args);
  assert.equal(r.code, 0, `uninstall.exe: ${r.stdout}${r.stderr}`);
  await until(() => !fs.existsSync(programDir), 60000, 'the uninstaller to remove the program folder');
  // Its last steps come after the folder.
  await until(() => regValues(UNINSTALL_KEY) === null, 10000, 'the uninstaller to remove its Apps & features entry');
}

async function until(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`waited ${timeoutMs} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// A key's values as reg query shows them: {name: {type, data}}; null when
// the key does not exist.
function regValues(key) {
  const r = wine('reg', 'query', key);
  if (r.code !== 0) return null;
  const values = {};
  for (const line of r.stdout.split(/\r?\n/)) {
    const m = /^ {4}(\S.*?) {4}(REG_\w+) {4}(.*)$/.exec(line);
    if (m) values[m[1]] = { type: m[2], data: m[3] };
  }
  return values;
}

function serviceConfig() {
  const r = wine(HELPER, 'service', SERVICE);
  return r.code === 0 ? JSON.parse(r.stdout) : { error: r.stdout.trim() };
}

function pipeStatus() {
  const r = wine(HELPER, 'send', PIPE, 'status');
  assert.equal(r.code, 0, `status over the pipe: ${r.stdout}${r.stderr}`);
  return JSON.parse(r.stdout);
}

function serviceLog() {
  const p = path.join(dataDir, 'agent.log');
  return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
}

const SERVICE_RUNNING = 4;
const AUTO_START = 2;
const OWN_PROCESS = 0x10;
const SC_ACTION_RESTART = 1;

function assertServiceRegistered(expectedState) {
  const cfg = serviceConfig();
  assert.equal(cfg.error, undefined, cfg.error);
  const { failure, ...rest } = cfg;
  assert.deepEqual(rest, {
    type: OWN_PROCESS,
    start: AUTO_START,
    // Quoted: unquoted, a path with blanks could start C:\Program.exe.
    path: `"${INSTALLED_EXE}"`,
    account: 'LocalSystem',
    display: 'Tarnwick Agent',
    state: expectedState,
  });
  if (failure.error) {
    assert.match(failure.error, /invalid level/i, 'only Wine may refuse to show the recovery actions');
  } else {
    assert.deepEqual(failure, {
      reset: 86400,
      actions: [
        [SC_ACTION_RESTART, 5000],
        [SC_ACTION_RESTART, 5000],
        [SC_ACTION_RESTART, 60000],
      ],
    });
  }
}

// The service answers on its pipe once it has read its settings.
async function answeringStatus() {
  let answer;
  await until(() => (answer = pipeStatus()).gpu !== undefined, 30000, 'the service to answer with its GPU');
  return answer;
}

// An X display for the tray, which Wine shows only on one.
let xvfb;
async function startDisplay() {
  let display;
  for (let d = 150; d < 200 && !display; d++) {
    if (!fs.existsSync(`/tmp/.X11-unix/X${d}`) && !fs.existsSync(`/tmp/.X${d}-lock`)) display = d;
  }
  assert.ok(display, 'no free X display number');
  xvfb = spawn('Xvfb', [`:${display}`, '-screen', '0', '800x600x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((resolve, reject) => {
    xvfb.once('error', (e) => reject(new Error(`Xvfb: ${e.message} (scripts/setup.sh installs it)`)));
    until(() => fs.existsSync(`/tmp/.X11-unix/X${display}`), 10000, 'Xvfb').then(resolve, reject);
  });
  env.DISPLAY = `:${display}`;
}

// The tray as the logon entry starts it, as a child of this test, so that
// its end is seen.
function startTray(commandLine) {
  const m = /^"([^"]+)" (.*)$/.exec(commandLine);
  assert.ok(m, `the logon entry's command line: ${commandLine}`);
  const child = spawn(WINE_RUN, [m[1], ...m[2].split(' ')], { env, stdio: 'ignore' });
  child.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return child;
}

describe('the Windows installer under Wine', { timeout: 600000 }, () => {
  let tray;

  before(async () => {
    fs.rmSync(prefix, { recursive: true, force: true });
    await startDisplay();
    assert.equal(wine('cmd', '/c', 'exit').code, 0, 'creating the prefix');
    // A wineserver that stays: when the last program of a session ends,
    // Wine ends its services too, and the next program would start them
    // again.
    run('wineserver', ['-k']);
    run('wineserver', ['-p']);
  });

  after(() => {
    tray?.kill('SIGKILL');
    run('wineserver', ['-k']);
    xvfb?.kill();
  });

  test('refuses a malformed setting and installs nothing', () => {
    const cases = [
      ['/TW_BROKER_URL=https://broker.example/agent', 'a broker address that is not ws or wss'],
      ['/TW_AUTH_URL=accounts.example', 'an account-service address without its scheme'],
      ['/TW_AUTH_URL=', 'an empty value'],
      ['/TW_BROKER_URL="wss://broker.example/a b"', 'a blank inside'],
      ['/TW_BROKERURL=wss://broker.example/agent', 'a misspelt switch'],
      ['/TW_PAUSE_WHILE=', 'no program named'],
      ['/TW_PAUSE_WHILE=C:\\Games\\game.exe', 'a path where a program name belongs'],
      ['/TW_RESUME_AFTER=1m', 'a wait that is not a whole number of seconds'],
      ['/TW_RESUME_AFTER=86401', 'a wait longer than a day'],
      ['/TW_VRAM_MB=-1', 'a negative memory size'],
      ['/TW_VRAM_MB=8GB', 'a memory size with a unit'],
    ];
    for (const [arg, what] of cases) {
      const r = install(arg);
      assert.equal(r.code, 2, `${what}: ${arg}`);
    }
    assert.equal(fs.existsSync(programDir), false);
    assert.match(serviceConfig().error, /does not exist/);
  });

  test('a silent install: the program, its data folder, the running service, its settings, the logon entry', async () => {
    const r = install(
      '/TW_AUTH_URL=https://accounts.example/base',
      '/TW_BROKER_URL=wss://broker.example/agent',
      '/TW_PAUSE_WHILE=game.exe,obs64.exe',
      '/TW_RESUME_AFTER=90',
      '/TW_VRAM_MB=8192',
    );
    assert.equal(r.code, 0, r.stdout + r.stderr);

    assert.ok(fs.readFileSync(path.join(programDir, 'agent.exe')).equals(fs.readFileSync(PACKED_AGENT)), 'agent.exe is not the build packed');
    assert.ok(fs.existsSync(path.join(programDir, 'uninstall.exe')));
    assert.ok(fs.statSync(dataDir).isDirectory());

    assertServiceRegistered(SERVICE_RUNNING);
    assert.deepEqual(await answeringStatus(), { state: 'unenrolled', gpu: 'unknown' });
    // The service runs the installed program and logs where the tray looks.
    assert.match(serviceLog(), new RegExp(`Z Tarnwick agent ${VERSION.replaceAll('.', '\\.')} starting\\n`));

    assert.deepEqual(regValues(SERVICE_KEY).Environment, {
      type: 'REG_MULTI_SZ',
      data:
        'TW_AUTH_URL=https://accounts.example/base\\0TW_BROKER_URL=wss://broker.example/agent\\0' +
        'TW_PAUSE_WHILE=game.exe,obs64.exe\\0TW_RESUME_AFTER=90\\0TW_VRAM_MB=8192',
    });
    assert.deepEqual(regValues(RUN_KEY).TarnwickTray, { type: 'REG_SZ', data: `"${INSTALLED_EXE}" -tray` });
    assert.ok(fs.existsSync(shortcut), 'no Start menu entry');

    const entry = regValues(UNINSTALL_KEY);
    const data = Object.fromEntries(Object.entries(entry).map(([k, v]) => [k, v.data]));
    assert.deepEqual(
      {
        DisplayName: data.DisplayName,
        DisplayVersion: data.DisplayVersion,
        Publisher: data.Publisher,
        UninstallString: data.UninstallString,
        QuietUninstallString: data.QuietUninstallString,
        InstallLocation: data.InstallLocation,
      },
      {
        DisplayName: 'Tarnwick Agent',
        DisplayVersion: VERSION,
        Publisher: 'Tarnwick',
        UninstallString: '"C:\\Program Files\\Tarnwick\\uninstall.exe"',
        QuietUninstallString: '"C:\\Program Files\\Tarnwick\\uninstall.exe" /S',
        InstallLocation: 'C:\\Program Files\\Tarnwick',
      },
    );
  });

  test('an install over a running one stops the service, replaces the program and the settings, and starts it again', async () => {
    const before = serviceLog().split('\n').filter((l) => l.endsWith(' starting')).length;
    const r = install('/TW_BROKER_URL=wss://other-broker.example/agent');
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assertServiceRegistered(SERVICE_RUNNING);
    await answeringStatus();
    const lines = serviceLog().split('\n');
    assert.equal(lines.filter((l) => l.endsWith(' starting')).length, before + 1, lines.join('\n'));
    assert.ok(lines.some((l) => l.endsWith(' agent stopped')), 'the service was not stopped first');
    // Given settings replace the whole value.
    assert.deepEqual(regValues(SERVICE_KEY).Environment, { type: 'REG_MULTI_SZ', data: 'TW_BROKER_URL=wss://other-broker.example/agent' });
  });

  test('a silent uninstall ends the tray and removes the service, the program and the entries, and keeps the data folder', async () => {
    tray = startTray(regValues(RUN_KEY).TarnwickTray.data);
    const trayLog = path.join(drive, 'users', os.userInfo().username, 'AppData', 'Local', 'Tarnwick', 'tray.log');
    await until(() => fs.existsSync(trayLog) && / tray \S+ started \(pid \d+\)/.test(fs.readFileSync(trayLog, 'utf8')), 60000, 'the tray to start');
    // Until its window exists, nothing can ask it to quit.
    await new Promise((r) => setTimeout(r, 2000));

    await uninstall();

    assert.equal(await Promise.race([tray.exited, new Promise((r) => setTimeout(() => r('running'), 15000))]), 0, 'the tray did not end');
    assert.match(serviceConfig().error, /does not exist/);
    assert.equal(regValues(RUN_KEY)?.TarnwickTray, undefined);
    assert.equal(fs.existsSync(shortcut), false);
    // The enrollment and the log stay for a later install.
    assert.ok(fs.existsSync(path.join(dataDir, 'agent.log')));
    assert.match(serviceLog(), / agent stopped\n$/);
  });

  test('/PURGE removes the data folder as well', async () => {
    const r = install();
    assert.equal(r.code, 0, r.stdout + r.stderr);
    assertServiceRegistered(SERVICE_RUNNING);
    // Without settings given, none are written.
    assert.equal(regValues(SERVICE_KEY).Environment, undefined);
    await uninstall('/PURGE');
    assert.equal(fs.existsSync(dataDir), false);
    assert.match(serviceConfig().error, /does not exist/);
  });
});
