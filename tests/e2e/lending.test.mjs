// Lending the GPU of someone's own machine: the agent tells the broker which
// GPU it lends, steps aside while one of the owner's listed programs runs
// (a real program, started beside it under the listed name), gives back the
// memory its own requests took in Ollama, and combines that pause with the
// user's own Pause. The agent runs as a service (systemd-style natively, a
// Wine service in the Windows build), so that its control pipe answers.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { describe, test } from 'node:test';
import { AGENT_EXE, ON_WINE, RUNNER, START_MS, delay, fixture } from './harness.mjs';
import { SystemdHost, WineServiceHost, cleanEnv } from './services.mjs';

const TOKEN = 'e2e-lending-token-51c2';
const LENT = 'lent:7b';
const OWNERS = 'owner:7b';

// A program that idles until its standard input ends: copied under the
// listed name, it is "the game".
const IDLE_PROGRAM = process.env.IDLE_PROGRAM_EXE
  ? path.resolve(process.env.IDLE_PROGRAM_EXE)
  : path.join(path.dirname(AGENT_EXE), 'tests', ON_WINE ? 'lending_idle_program.exe' : 'lending_idle_program');
// Windows compares program names without letter case: listed in capitals,
// started in small letters.
const GAME_FILE = ON_WINE ? 'game.exe' : 'tw-e2e-game';
const GAME_LISTED = ON_WINE ? 'GAME.EXE' : 'tw-e2e-game';
const RESUME_AFTER_S = 3;

const STEPPING_ASIDE = (name) =>
  `stepping aside while ${name} runs — new requests are refused, and the session closes once those in flight are done`;
const SERVING_AGAIN = (name) => `${name} has not run for ${RESUME_AFTER_S}s — serving again`;

class Game {
  constructor(dir) {
    this.file = path.join(dir, GAME_FILE);
    fs.copyFileSync(IDLE_PROGRAM, this.file);
    fs.chmodSync(this.file, 0o755);
  }

  // env: the Wine prefix of the service under Wine, so that the service
  // sees the program among its processes.
  start(env) {
    const [command, args] = RUNNER ? [RUNNER, [this.file]] : [this.file, []];
    this.child = spawn(command, args, { env, stdio: ['pipe', 'ignore', 'ignore'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.startedAt = performance.now();
  }

  // Closing its input ends it, under Wine too (a signal would end only
  // Wine's loader).
  async end() {
    this.child.stdin.end();
    await this.exited;
    this.endedAt = performance.now();
  }

  kill() {
    this.child?.kill('SIGKILL');
  }
}

async function serveOne(conn, model) {
  const r = conn.request({ model });
  await r.wait({ timeoutMs: 20000 });
  assert.equal(r.final.frame.t, 'end', `${model}: ${r.final.raw}`);
}

async function lendingSetup(t) {
  const f = fixture(t);
  // The owner had OWNERS in memory before the agent was asked for it.
  const ollama = await f.ollama({ models: [LENT, OWNERS], running: [OWNERS] });
  const broker = await f.broker();
  const host = ON_WINE ? new WineServiceHost() : new SystemdHost(f);
  t.after(() => host.cleanup());
  await host.start({
    TW_BROKER_URL: broker.url,
    TW_ACCESS_TOKEN: TOKEN,
    TW_PAUSE_WHILE: `other.exe, ${GAME_LISTED}`,
    TW_RESUME_AFTER: RESUME_AFTER_S,
    TW_GPU: 'unknown',
    TW_VRAM_MB: '0',
  });
  const game = new Game(f.tempDir());
  t.after(() => game.kill());
  const gameEnv = ON_WINE ? host.env : cleanEnv();
  const conn = await broker.waitForAgent({ timeoutMs: START_MS });
  return { ollama, broker, host, game, gameEnv, conn };
}

// The time from `since` (performance.now()) to a log line's being seen:
// natively its arrival on standard error, under Wine a look at the log file
// every 200 ms, so an upper bound there.
async function secondsUntil(host, line, since, timeoutMs) {
  await host.waitLog(line, { timeoutMs });
  return (performance.now() - since) / 1000;
}

function assertNoToken(host) {
  const log = host.logLines().join('\n');
  assert.ok(!log.includes(TOKEN), 'the token is in the log');
}

describe('stepping aside for the owner', () => {
  test('a listed program pauses serving within 3 s, gives back what the agent loaded, and serving resumes once it is gone', async (t) => {
    const { ollama, broker, host, game, gameEnv, conn } = await lendingSetup(t);
    await serveOne(conn, LENT);
    await serveOne(conn, OWNERS);

    game.start(gameEnv);
    const toPause = await secondsUntil(host, STEPPING_ASIDE(GAME_LISTED), game.startedAt, 10000);
    await conn.waitClosed({ timeoutMs: 15000 });
    const toClose = (conn.closeInfo.at - (performance.timeOrigin + game.startedAt)) / 1000;
    t.diagnostic(`paused ${toPause.toFixed(2)} s after the program started; session closed after ${toClose.toFixed(2)} s`);
    assert.ok(toPause <= 3, `paused ${toPause.toFixed(2)} s after the program started`);

    // The model the agent had Ollama load goes; the owner's stays.
    await host.waitLog(`ollama: unloaded ${LENT} to give the GPU's memory back`, { timeoutMs: 10000 });
    assert.deepEqual(ollama.unloads, [LENT]);
    assert.ok(ollama.running.has(OWNERS), `the owner's model is still in memory: ${[...ollama.running]}`);

    const status = await host.control('status');
    assert.equal(status.state, 'paused');
    assert.equal(status.paused_while, GAME_LISTED);
    assert.equal(status.user_paused, undefined, 'the user did not pause');

    // No session while the program runs.
    const sessions = broker.connections.length;
    await delay(RESUME_AFTER_S * 1000 + 1500);
    assert.equal(broker.connections.length, sessions, 'a session started while the program ran');

    await game.end();
    const toResume = await secondsUntil(host, SERVING_AGAIN(GAME_LISTED), game.endedAt, 20000);
    const next = await broker.waitForAgent({ timeoutMs: 20000 });
    const toSession = (next.acceptedAt - (performance.timeOrigin + game.endedAt)) / 1000;
    t.diagnostic(`serving again ${toResume.toFixed(2)} s after the program ended (wait ${RESUME_AFTER_S} s); new session after ${toSession.toFixed(2)} s`);
    assert.ok(toSession >= RESUME_AFTER_S - 0.5, `a new session ${toSession.toFixed(2)} s after the program ended, before the wait passed`);
    await serveOne(next, LENT);
    assertNoToken(host);
  });

  test('a listed program that starts while the agent waits out a grown back-off gets the GPU back within 3 s', async (t) => {
    const { ollama, broker, host, game, gameEnv, conn } = await lendingSetup(t);
    await serveOne(conn, LENT);

    // From now on the broker ends every session as soon as it has begun:
    // the agent waits 1, 2 and 4 s before the next attempts, and 8 s after
    // the fourth session.
    const SESSIONS = 4;
    const BACKOFF_S = 8;
    broker.setWelcome((hello, c) => {
      setImmediate(() => c.close(1011, 'going away'));
      return {};
    });
    conn.close(1011, 'going away');
    // The first of them is conn.
    for (let i = 0; i < SESSIONS; i++) {
      const next = await broker.nextConnection({ timeoutMs: 20000 });
      await next.waitClosed({ timeoutMs: 10000 });
    }
    const closedAt = performance.now();

    game.start(gameEnv);
    await host.waitLog(STEPPING_ASIDE(GAME_LISTED), { timeoutMs: 10000 });
    const pausedAt = performance.now();
    const unload = await ollama.waitForRequest((r) => r.path === '/api/generate' && r.json?.keep_alive === 0, { timeoutMs: 15000 });
    const toUnload = (unload.at - (performance.timeOrigin + pausedAt)) / 1000;
    const pauseInBackoff = (pausedAt - closedAt) / 1000;
    t.diagnostic(`paused ${pauseInBackoff.toFixed(2)} s into a ${BACKOFF_S} s back-off; the unload reached Ollama ${toUnload.toFixed(2)} s after the pause was logged`);
    assert.ok(pauseInBackoff < BACKOFF_S - 3, `the pause came ${pauseInBackoff.toFixed(2)} s into the back-off, too late to tell`);
    assert.ok(toUnload <= 3, `the unload reached Ollama ${toUnload.toFixed(2)} s after the pause`);
    assert.equal(unload.json.model, LENT);
    await host.waitLog(`ollama: unloaded ${LENT} to give the GPU's memory back`, { timeoutMs: 5000 });
    assert.equal(broker.connections.length, SESSIONS, 'a session started while the program ran');
    assert.equal((await host.control('status')).state, 'paused');
    assertNoToken(host);
  });

  test("the user's Pause and the program's pause combine: serving needs both clear", async (t) => {
    const { broker, host, game, gameEnv, conn } = await lendingSetup(t);

    // The user pauses, then the program starts: both reasons show.
    assert.equal((await host.control('pause')).state, 'paused');
    await conn.waitClosed({ timeoutMs: 15000 });
    game.start(gameEnv);
    await host.waitLog(STEPPING_ASIDE(GAME_LISTED), { timeoutMs: 10000 });
    let status = await host.control('status');
    assert.equal(status.paused_while, GAME_LISTED);
    assert.equal(status.user_paused, true);

    // The user's Resume does not override the running program.
    const resumed = await host.control('resume');
    assert.equal(resumed.state, 'paused', JSON.stringify(resumed));
    status = await host.control('status');
    assert.equal(status.paused_while, GAME_LISTED);
    assert.equal(status.user_paused, undefined);
    const sessions = broker.connections.length;

    // The user pauses again and the program ends: still paused after the
    // wait, until the user resumes.
    assert.equal((await host.control('pause')).state, 'paused');
    await game.end();
    await host.waitLog(SERVING_AGAIN(GAME_LISTED), { timeoutMs: 20000 });
    await delay(1500);
    assert.equal(broker.connections.length, sessions, 'a session started while the user paused');
    status = await host.control('status');
    assert.equal(status.state, 'paused');
    assert.equal(status.paused_while, undefined);
    assert.equal(status.user_paused, true);

    await host.control('resume');
    const next = await broker.waitForAgent({ timeoutMs: 20000 });
    await serveOne(next, LENT);
    assertNoToken(host);
  });
});

// The kernel's DRM devices of a machine with an AMD card, seen by the agent
// through a mount namespace of its own; no PCI id database there, so the
// name is the vendor's and the ids.
function fixtureDrm(dir) {
  const root = path.join(dir, 'drm');
  const device = path.join(root, 'card0', 'device');
  fs.mkdirSync(device, { recursive: true });
  fs.writeFileSync(path.join(device, 'vendor'), '0x1002\n');
  fs.writeFileSync(path.join(device, 'device'), '0x744c\n');
  fs.writeFileSync(path.join(device, 'mem_info_vram_total'), '25753026560\n');
  fs.mkdirSync(path.join(root, 'card0-DP-1'));
  fs.mkdirSync(path.join(root, 'renderD128'));
  return root;
}

function whyNoNamespace() {
  if (ON_WINE) return 'the Linux reader of the kernel\'s DRM devices is the native build\'s';
  if (spawnSync('unshare', ['-Urm', 'true']).status !== 0) return 'this machine allows no user and mount namespace (unshare -Urm)';
  // NVIDIA's library, when installed, answers before the DRM devices.
  const ld = spawnSync('ldconfig', ['-p'], { encoding: 'utf8' });
  if (/libnvidia-ml\.so/.test(ld.stdout ?? '')) return "NVIDIA's library is installed here and answers first";
  return false;
}

describe('the GPU it lends', () => {
  test('the hello of an agent on a machine with an AMD card carries its name and memory', { skip: whyNoNamespace() }, async (t) => {
    const f = fixture(t);
    const drm = fixtureDrm(f.tempDir());
    await f.ollama({ models: [LENT] });
    const broker = await f.broker();
    const hide = ['/usr/share/hwdata/pci.ids', '/usr/share/misc/pci.ids']
      .filter((p) => fs.existsSync(p))
      .map((p) => `mount --bind /dev/null ${p} && `)
      .join('');
    const agent = f.agent({
      exe: 'unshare',
      // The fixture's folder stands for /sys/class, which holds drm.
      args: ['-Urm', 'sh', '-c', `mount --bind "$1" /sys/class && ${hide}exec "$0"`, AGENT_EXE, path.dirname(drm)],
      env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN, TW_GPU: null, TW_VRAM_MB: null },
      name: 'agent',
    });
    const conn = await broker.waitForAgent({ timeoutMs: START_MS });
    assert.equal(conn.hello.capabilities.gpu, 'AMD GPU 1002:744c');
    assert.equal(conn.hello.capabilities.vram_mb, 24560);
    assert.ok(agent.texts().includes('gpu: AMD GPU 1002:744c (24560 MiB)'), agent.tail());
    agent.assertCleanOutput([TOKEN]);
  });
});
