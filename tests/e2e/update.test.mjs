// The signed self-update end to end. Two builds of the agent that trust the
// test release key, versions 1.0.0 and 1.0.1 (tests/CMakeLists.txt makes
// them), and a release server in this file that serves signed manifests
// and the 1.0.1 build:
// - the 1.0.0 agent stages the 1.0.1 build for its platform, and refuses a
//   manifest signed by another key, an expired one and a tampered build,
//   staging nothing (natively and under Wine);
// - under Wine, 1.0.0 runs as the service, stages 1.0.1, and
//   `-apply-update` stops the service, swaps its executable and starts it
//   again: the installed executable then reports 1.0.1 and the ".bak"
//   beside it is the old build. On Linux the applier says it is not
//   supported.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { after, before, describe, test } from 'node:test';
import { AGENT_EXE, Fixture, ON_WINE, ROOT, RUNNER, START_MS, agentPath, fixture, unreachableBrokerURL } from './harness.mjs';
import { SERVICE, WineServiceHost, run } from './services.mjs';
import { HOST, closeServer, listenLocal, trackSockets } from '../../tools/lib/common.mjs';
import { buildManifest, privateKeyFromSeed, privateKeyPem, publicKeyHex, signManifest } from '../../tools/release.mjs';

function variant(envName, name) {
  const given = process.env[envName];
  const exe = given ? path.resolve(given) : path.join(path.dirname(AGENT_EXE), 'tests', ON_WINE ? `${name}.exe` : name);
  if (!fs.existsSync(exe)) throw new Error(`no ${exe}: build the target ${name} first (or set ${envName})`);
  return exe;
}
const FROM_EXE = variant('UPDATE_FROM_EXE', 'agent_update_from');
const TO_EXE = variant('UPDATE_TO_EXE', 'agent_update_to');

// RFC 8032's first and second test keys: the two builds trust the first.
const RELEASE_KEY = privateKeyFromSeed(Buffer.from('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'hex'));
const OTHER_KEY = privateKeyFromSeed(Buffer.from('4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb', 'hex'));

// The platform words the agent looks for in a manifest.
const OS = ON_WINE ? 'windows' : process.platform;
const ARCH = { x64: 'amd64', arm64: 'arm64' }[process.arch] ?? process.arch;
const STAGED_NAME = `agent-1.0.1-${OS}-${ARCH}`;

// A byte of the served build is changed here for the tampered case.
const TAMPER_AT = 4096;

const STAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ /;

// The good manifest is made with the release tool's commands, the steps
// tools/README.md gives the release manager; the refused ones with its
// functions, for the cases the commands will not make.
async function releaseTool(...args) {
  const r = await run(process.execPath, [path.join(ROOT, 'tools', 'release.mjs'), ...args]);
  assert.equal(r.code, 0, `release.mjs ${args[0]}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

async function sha256Of(file, { flipAt = -1 } = {}) {
  const hash = createHash('sha256');
  let offset = 0;
  for await (const chunk of fs.createReadStream(file)) {
    if (flipAt >= offset && flipAt < offset + chunk.length) chunk[flipAt - offset] ^= 0xff;
    offset += chunk.length;
    hash.update(chunk);
  }
  return hash.digest('hex');
}

// The file as it is sent, with one byte changed when flipAt says so.
function flipByte(flipAt) {
  let offset = 0;
  return new Transform({
    transform(chunk, _enc, done) {
      if (flipAt >= offset && flipAt < offset + chunk.length) chunk[flipAt - offset] ^= 0xff;
      offset += chunk.length;
      done(null, chunk);
    },
  });
}

// A release server: signed manifests and builds under paths of the test's
// choosing; anything else is 404.
async function startReleaseServer() {
  const routes = new Map();
  const server = http.createServer((req, res) => {
    const route = routes.get(req.url);
    if (!route) {
      res.writeHead(404).end('not found');
      return;
    }
    route(res).catch(() => res.destroy());
  });
  const sockets = trackSockets(server);
  const port = await listenLocal(server, 0);
  const base = `http://${HOST}:${port}`;
  return {
    url: (p) => base + p,
    // A manifest of `version` listing the artifacts, signed with `key`,
    // valid until expiresAt (Unix seconds).
    manifest(p, { artifacts, key = RELEASE_KEY, version = '1.0.1', signedAt, expiresAt }) {
      const bytes = buildManifest({ version, artifacts, signedAt, expiresAt });
      const body = JSON.stringify(signManifest(bytes, key));
      routes.set(p, async (res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(body));
      return base + p;
    },
    // A file the release tool wrote, served as it is.
    file(p, file) {
      const body = fs.readFileSync(file);
      routes.set(p, async (res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(body));
      return base + p;
    },
    build(p, file, { flipAt = -1 } = {}) {
      routes.set(p, async (res) => {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': fs.statSync(file).size });
        await pipeline(fs.createReadStream(file), flipByte(flipAt), res);
      });
      return base + p;
    },
    close: () => closeServer(server, sockets),
  };
}

function filesIn(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

function sameBytes(a, b) {
  return fs.readFileSync(a).equals(fs.readFileSync(b));
}

// The messages of stamped lines, failing on a line without its stamp.
function messages(stderr) {
  const lines = stderr.split('\n');
  assert.equal(lines.pop(), '', `standard error does not end with a line feed: ${JSON.stringify(stderr)}`);
  return lines.map((l) => {
    assert.match(l, STAMP, `a line without its time stamp: ${JSON.stringify(l)}`);
    return l.replace(STAMP, '');
  });
}

describe('the updater of a 1.0.0 build with the test release key', () => {
  let releases;
  let broker;
  let toSha;
  let toSize;
  // The manifests every case picks from.
  const urls = {};

  const rf = new Fixture();

  before(async () => {
    releases = await startReleaseServer();
    broker = await unreachableBrokerURL();
    toSha = await sha256Of(TO_EXE);
    toSize = fs.statSync(TO_EXE).size;
    const now = Math.floor(Date.now() / 1000);
    const valid = { signedAt: now, expiresAt: now + 3600 };
    const ours = (url, sha256 = toSha) => ({ os: OS, arch: ARCH, url, sha256, size: toSize });
    // A build for another platform comes first: the agent must pick its own.
    const decoyOS = ON_WINE ? 'linux' : 'windows';
    const build = releases.build('/builds/agent-1.0.1', TO_EXE);
    const tampered = releases.build('/builds/agent-1.0.1-tampered', TO_EXE, { flipAt: TAMPER_AT });
    {
      const dir = rf.tempDir();
      const file = (name) => path.join(dir, name);
      fs.writeFileSync(file('release-key.pem'), privateKeyPem(RELEASE_KEY), { mode: 0o600 });
      fs.writeFileSync(file('decoy'), 'x');
      await releaseTool('manifest', '--version', '1.0.1', '--expires-in', '1h', '--out', file('manifest.json'),
        '--artifact', `${decoyOS}/${ARCH}=${releases.url('/builds/decoy')}=${file('decoy')}`,
        '--artifact', `${OS}/${ARCH}=${build}=${TO_EXE}`);
      await releaseTool('sign', '--key', file('release-key.pem'), '--manifest', file('manifest.json'), '--out', file('signed.json'));
      const checked = await releaseTool('check', '--pub', publicKeyHex(RELEASE_KEY), '--signed', file('signed.json'));
      assert.match(checked, /^ok: version 1\.0\.1, expires /);
      urls.good = releases.file('/good/manifest.json', file('signed.json'));
    }
    urls.otherKey = releases.manifest('/other-key/manifest.json', { artifacts: [ours(build)], key: OTHER_KEY, ...valid });
    urls.expired = releases.manifest('/expired/manifest.json', { artifacts: [ours(build)], signedAt: now - 7200, expiresAt: now - 3600 });
    urls.tampered = releases.manifest('/tampered/manifest.json', { artifacts: [ours(tampered)], ...valid });
  });

  after(async () => {
    await releases?.close();
    await rf.close();
  });

  // One agent run: it checks once at its start; the first line the check
  // logs, then the agent is stopped.
  async function checkOnce(t, manifestURL) {
    const tf = fixture(t);
    const dir = tf.tempDir();
    const stage = path.join(dir, 'staged');
    const agent = tf.agent({
      exe: FROM_EXE,
      name: `agent 1.0.0 on ${new URL(manifestURL).pathname}`,
      env: {
        TW_UPDATE_URL: manifestURL,
        TW_UPDATE_STAGE_DIR: agentPath(stage),
        TW_BROKER_URL: broker,
        TW_SECRET_BACKEND: 'file',
        TW_SECRET_FILE: agentPath(path.join(dir, 'secret.json')),
      },
    });
    await agent.waitLine('auto-update: enabled (version 1.0.0, 1 release key(s))', { timeoutMs: START_MS });
    const line = await agent.waitLine(/^update (check|staged): /, { timeoutMs: 120000 });
    await agent.stop();
    agent.assertCleanOutput();
    return { line: line.text, stage, agent };
  }

  // Each case has an agent of its own; they run side by side.
  describe('checks', { concurrency: true }, () => {
    test('a manifest signed by another key is refused and nothing is staged', async (t) => {
      const { line, stage } = await checkOnce(t, urls.otherKey);
      assert.equal(line, 'update check: release: signature does not verify');
      assert.deepEqual(filesIn(stage), []);
    });

    test('an expired manifest is refused and nothing is staged', async (t) => {
      const { line, stage } = await checkOnce(t, urls.expired);
      assert.equal(line, 'update check: release: manifest expired (possible freeze/replay)');
      assert.deepEqual(filesIn(stage), []);
    });

    test('a tampered build is refused and nothing is staged', async (t) => {
      const { line, stage } = await checkOnce(t, urls.tampered);
      const got = await sha256Of(TO_EXE, { flipAt: TAMPER_AT });
      assert.equal(line, `update check: sha256 mismatch: got ${got}, manifest says ${toSha}`);
      // The download's file is gone; the folder itself was made for it.
      assert.deepEqual(filesIn(stage), []);
    });

    test(`the 1.0.1 build for ${OS}/${ARCH} is staged under its name`, async (t) => {
      const { line, stage } = await checkOnce(t, urls.good);
      const staged = path.join(stage, STAGED_NAME);
      assert.equal(line, `update staged: version 1.0.1 at ${agentPath(staged)} (apply out-of-band)`);
      assert.deepEqual(filesIn(stage), [STAGED_NAME]);
      assert.ok(sameBytes(staged, TO_EXE), 'the staged file is not the 1.0.1 build');
      if (!ON_WINE) {
        assert.equal(fs.statSync(stage).mode & 0o777, 0o700);
        assert.equal(fs.statSync(staged).mode & 0o777, 0o755);
      }
    });
  });

  describe('the applier', () => {
    test('without a path prints its usage and exits with status 2', async () => {
      const r = await run(RUNNER || FROM_EXE, RUNNER ? [FROM_EXE, '-apply-update'] : ['-apply-update']);
      assert.equal(r.code, 2);
      assert.equal(r.stderr, 'usage: agent -apply-update <staged-binary-path>\n');
      assert.equal(r.stdout, '');
    });

    test('on Linux says it is not supported and exits with status 1', { skip: ON_WINE && 'the Windows build applies updates' }, async () => {
      const r = await run(FROM_EXE, ['-apply-update', '/nonexistent/agent-1.0.1-linux-amd64']);
      assert.equal(r.code, 1);
      assert.deepEqual(messages(r.stderr), [
        'apply-update: not supported on this platform \u2014 it drives the Windows service; install the new build with the package manager, or replace the executable and restart the systemd unit',
      ]);
    });

    describe('on the Wine service', { skip: !ON_WINE && 'a Windows service only' }, () => {
      const sf = new Fixture();
      let host;
      let installed;
      let stagedWin;
      const stagedDir = () => path.join(host.dataDir, 'staged');

      before(async () => {
        host = new WineServiceHost();
        await host.prepare();
        // Nothing staged from an earlier run.
        fs.rmSync(stagedDir(), { recursive: true, force: true });
        const dir = sf.tempDir();
        installed = path.join(dir, 'Tarnwick', 'agent.exe');
        fs.mkdirSync(path.dirname(installed));
        fs.copyFileSync(FROM_EXE, installed);
        stagedWin = `C:\\ProgramData\\Tarnwick\\staged\\${STAGED_NAME}`;
        // Quoted, with an argument after it, as installers register paths
        // with blanks.
        await host.start(
          {
            TW_UPDATE_URL: urls.good,
            TW_BROKER_URL: broker,
            TW_SECRET_BACKEND: 'file',
            TW_SECRET_FILE: agentPath(path.join(dir, 'secret.json')),
            TW_AGENT_ID: 'agent-update-e2e',
          },
          { commandLine: `"${agentPath(installed)}" -service` },
        );
      });

      after(async () => {
        try {
          await host?.cleanup();
        } finally {
          await sf.close();
        }
      });

      test('the service stages the 1.0.1 build in the data folder', async () => {
        await host.waitLog('auto-update: enabled (version 1.0.0, 1 release key(s))');
        await host.waitLog(`update staged: version 1.0.1 at ${stagedWin} (apply out-of-band)`, { timeoutMs: 120000 });
        assert.deepEqual(filesIn(stagedDir()), [STAGED_NAME]);
        assert.ok(sameBytes(path.join(stagedDir(), STAGED_NAME), TO_EXE));
      });

      test('a staged path that does not exist is noticed after the stop; the service stays stopped', async () => {
        const missing = 'C:\\ProgramData\\Tarnwick\\staged\\agent-9.9.9-windows-amd64';
        const r = await host.wine(FROM_EXE, '-apply-update', missing);
        assert.equal(r.code, 1, r.stderr);
        const lines = messages(r.stderr);
        assert.deepEqual(lines.slice(0, 2), [`apply-update: stopping ${SERVICE}`, `apply-update: replacing ${agentPath(installed)} with ${missing}`]);
        assert.match(lines[2], /^apply-update: replace binary: open C:\\ProgramData\\Tarnwick\\staged\\agent-9\.9\.9-windows-amd64: ./);
        assert.equal(lines.length, 3);
        assert.equal(await host.state(), 'STOPPED');
        assert.ok(sameBytes(installed, FROM_EXE));
        assert.deepEqual(filesIn(path.dirname(installed)), ['agent.exe']);
      });

      test('-apply-update swaps the executable and starts the service, which reports 1.0.1', async () => {
        // A second further argument is ignored.
        const r = await host.wine(FROM_EXE, '-apply-update', stagedWin, 'ignored');
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(messages(r.stderr), [
          `apply-update: stopping ${SERVICE}`,
          `apply-update: replacing ${agentPath(installed)} with ${stagedWin}`,
          `apply-update: starting ${SERVICE}`,
          'apply-update: done',
        ]);
        assert.equal(await host.state(), 'RUNNING');
        await host.waitLog('Tarnwick agent 1.0.1 starting');

        assert.deepEqual(filesIn(path.dirname(installed)), ['agent.exe', 'agent.exe.bak']);
        assert.ok(sameBytes(installed, TO_EXE), 'the installed executable is not the 1.0.1 build');
        assert.ok(sameBytes(installed + '.bak', FROM_EXE), 'the backup is not the 1.0.0 build');
        // The staged file was copied, not moved.
        assert.ok(sameBytes(path.join(stagedDir(), STAGED_NAME), TO_EXE));

        const version = await host.wine(installed, '-version');
        assert.equal(version.code, 0);
        const key = publicKeyHex(RELEASE_KEY).slice(0, 16);
        assert.equal(version.stdout, `tarnwick-agent 1.0.1\nauto-update: true (1 release key(s))\n  release-key[0]: ${key}\u2026\n`);
      });
    });
  });
});
