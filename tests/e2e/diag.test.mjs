// agent -diag end to end: the report folder against the dev broker, the
// fakes and a TLS front of the broker whose certificate comes from the test
// CA; and the causes the agent's own errors name (a TLS chain nobody here
// trusts, a refused token while the clocks disagree).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { startFakeOllama } from '../../tools/fake-ollama.mjs';
import { ON_WINE, START_MS, TLS_DATA, agentPath, fixture, tlsFront, unreachableBrokerURL } from './harness.mjs';

const TOKEN = 'diag-static-token-0123456789';
const REFRESH = 'rt-diag-refresh-token-abcdef';
const TEST_CA = 'CN=Tarnwick Test CA';
const INTERCEPTS = `something on this machine or network intercepts TLS: issued by ${TEST_CA}`;
const DIAG_MS = START_MS + 30000;
// How the verifier words a chain whose root it cannot find (the front
// sends its leaf alone): OpenSSL on Linux; on Windows the verdict of the
// system's chain engine, by name (Wine has no text for it).
const UNKNOWN_ROOT = ON_WINE ? 'CERT_E_CHAINING (0x800B010A)' : 'unable to get local issuer certificate';

async function runDiag(f, env, { folder, options = [] } = {}) {
  const dir = folder ?? path.join(f.tempDir(), 'report');
  const agent = f.agent({ args: ['-diag', ...options, agentPath(dir)], env });
  const exit = await agent.waitExit({ timeoutMs: DIAG_MS });
  const lines = agent.stdout.split('\n').filter(Boolean);
  return { agent, exit, lines, dir };
}

const stepLines = (lines, label) => lines.filter((l) => l.startsWith(`${label}, `));

describe('agent -diag', () => {
  test('writes a report with no secret in any file; every step passes against the dev broker and the fakes', async (t) => {
    const f = fixture(t);
    const ollama = await startFakeOllama({ port: 0 });
    t.after(() => ollama.close());
    const broker = await f.broker({});
    const account = await f.account({});
    const env = {
      TW_BROKER_URL: broker.url,
      TW_AUTH_URL: account.url,
      TW_ACCESS_TOKEN: TOKEN,
      OLLAMA_HOST: `127.0.0.1:${ollama.port}`,
    };
    // The log the report copies (the native build's data folder): a line
    // with each secret as a careless program might have written it.
    if (!ON_WINE) {
      const state = f.tempDir();
      env.STATE_DIRECTORY = state;
      fs.writeFileSync(
        path.join(state, 'agent.log'),
        [...Array.from({ length: 2100 }, (_, i) => `2025-01-01T00:00:00Z line ${i}`),
          `2025-01-01T00:00:01Z hello ${TOKEN}`,
          `2025-01-01T00:00:02Z Authorization: Bearer ${REFRESH}`,
          `2025-01-01T00:00:03Z {"refresh_token":"${REFRESH}"}`, ''].join('\n'),
      );
    }
    const { exit, lines, dir, agent } = await runDiag(f, env);
    assert.equal(exit.code, 0, `${agent.stdout}\n${agent.tail()}`);
    assert.equal(lines.at(-1), `report: ${agentPath(dir)}`);
    // Whose settings: this console's, since no service of this test is
    // installed (Windows) and no one asked for the service's (Linux).
    assert.match(lines[0], /^settings: this console's environment \(.+\)$/);
    for (const line of lines.slice(1, -1)) assert.match(line, /: (passed in \d+ ms|skipped) — /, line);
    assert.deepEqual(stepLines(lines, 'broker').map((l) => l.split(':')[0]), [
      'broker, name resolution', 'broker, TCP connect', 'broker, TLS handshake',
      'broker, WebSocket upgrade (no token sent)', 'broker, clock offset',
    ]);
    assert.match(lines.find((l) => l.startsWith('broker, WebSocket upgrade')), /HTTP status 101$/);
    assert.match(lines[1], new RegExp(`^Ollama at http://127\\.0\\.0\\.1:${ollama.port}: passed in \\d+ ms — version 0\\.0\\.0-fake$`));
    // The probe sent no hello and so no token.
    for (const conn of broker.connections) assert.equal(conn.frames.length, 0);

    const files = fs.readdirSync(dir);
    assert.ok(files.includes('report.txt'), files.join(', '));
    for (const name of files) {
      const text = fs.readFileSync(path.join(dir, name), 'utf8');
      for (const secret of [TOKEN, REFRESH]) assert.ok(!text.includes(secret), `${name} holds a secret`);
    }
    const report = fs.readFileSync(path.join(dir, 'report.txt'), 'utf8');
    assert.equal(report.split('\n')[0], lines[0], 'the report starts with whose settings it checked');
    assert.ok(report.includes(`TW_ACCESS_TOKEN=<redacted, ${TOKEN.length} characters>`), report);
    assert.ok(report.includes('installed models: llama3.2:3b, nomic-embed-text:latest'), report);
    if (!ON_WINE) {
      const log = fs.readFileSync(path.join(dir, 'agent-log.txt'), 'utf8').split('\n').filter(Boolean);
      assert.equal(log.length, 2000);
      assert.equal(log.at(-3), `2025-01-01T00:00:01Z hello <redacted, ${TOKEN.length} characters>`);
      assert.equal(log.at(-2), `2025-01-01T00:00:02Z Authorization: Bearer <redacted, ${REFRESH.length} characters>`);
      assert.equal(log.at(-1), `2025-01-01T00:00:03Z {"refresh_token":"<redacted, ${REFRESH.length} characters>"}`);
    }
  });

  test('a closed port fails the TCP step, and nothing after it is tried; exit status 1', async (t) => {
    const f = fixture(t);
    const { exit, lines } = await runDiag(f, {
      TW_BROKER_URL: await unreachableBrokerURL(),
      TW_AUTH_URL: 'http://127.0.0.1:9',
      OLLAMA_HOST: '127.0.0.1:9',
    });
    assert.equal(exit.code, 1);
    const broker = stepLines(lines, 'broker');
    assert.equal(broker.length, 2, broker.join('\n'));
    assert.match(broker[1], /^broker, TCP connect: FAILED after \d+ ms — connect: \S/);
    assert.ok(
      lines.some((l) => /^Ollama at http:\/\/127\.0\.0\.1:9: FAILED after \d+ ms — Ollama is not running on http:\/\/127\.0\.0\.1:9$/.test(l)),
      lines.join('\n'),
    );
  });

  test('a broker whose clock is 10 minutes ahead: the clock step says so', async (t) => {
    const f = fixture(t);
    const broker = await f.broker({ clockOffsetMs: 10 * 60 * 1000 });
    const { exit, lines } = await runDiag(f, { TW_BROKER_URL: broker.url, OLLAMA_HOST: '127.0.0.1:9' });
    assert.equal(exit.code, 1);
    assert.match(
      lines.find((l) => l.startsWith('broker, clock offset')),
      /^broker, clock offset: FAILED after \d+ ms — this computer's clock is 10 minutes behind the server's/,
    );
  });

  // An Ollama that answers its version late (past the 5 s a request once
  // had, as a cold start on a loaded machine can), or in a shape the agent
  // cannot read: the step passes and says what it got.
  const versionCases = [
    { name: 'a version answered after 6 s', delayMs: 6000, body: '{"version":"0.9.1"}', version: 'version 0.9.1' },
    { name: 'an answer that is not JSON', delayMs: 0, body: 'Ollama is running', version: 'version unknown (the answer to /api/version: ' },
    { name: 'an answer without a version', delayMs: 0, body: '{"ver":"1"}', version: 'version unknown (the answer to /api/version names none)' },
  ];
  for (const c of versionCases) {
    test(`the Ollama step: ${c.name}`, async (t) => {
      const f = fixture(t);
      const server = http.createServer((req, res) => {
        const answer = () => {
          const body = req.url === '/api/version' ? c.body : '{"models":[]}';
          res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
          res.end(body);
        };
        if (req.url === '/api/version') setTimeout(answer, c.delayMs); else answer();
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      t.after(() => { server.closeAllConnections(); return new Promise((resolve) => server.close(resolve)); });
      const { lines } = await runDiag(f, {
        TW_BROKER_URL: await unreachableBrokerURL(), TW_AUTH_URL: 'http://127.0.0.1:9',
        OLLAMA_HOST: `127.0.0.1:${server.address().port}`,
      });
      const line = lines.find((l) => l.startsWith('Ollama at '));
      assert.ok(line, lines.join('\n'));
      assert.match(line, /: passed in \d+ ms — /);
      assert.ok(line.slice(line.indexOf(' — ') + 3).startsWith(c.version), line);
    });
  }

  // The test CA is the stand-in for a company proxy's: trusted through
  // TW_CA_FILE, the handshake passes but names it; trusted by nothing, the
  // step fails and still names it.
  const tlsCases = [
    { name: 'trusted only through TW_CA_FILE', caFile: true, code: 0,
      verdict: `trusted only through a certificate that is not a public root (TW_CA_FILE) — ${INTERCEPTS}`, outcome: 'passed in' },
    { name: 'trusted by nothing', caFile: false, code: 1,
      verdict: `refused: ${UNKNOWN_ROOT} — ${INTERCEPTS}`, outcome: 'FAILED after' },
  ];
  for (const c of tlsCases) {
    test(`a TLS broker whose CA is ${c.name}: the TLS step names the issuer`, async (t) => {
      const f = fixture(t);
      const ollama = await startFakeOllama({ port: 0 });
      t.after(() => ollama.close());
      const broker = await f.broker({});
      const account = await f.account({});
      const front = await tlsFront(broker.port);
      t.after(() => front.close());
      const env = {
        TW_BROKER_URL: `wss://localhost:${front.port}/agent`,
        TW_AUTH_URL: account.url,
        OLLAMA_HOST: `127.0.0.1:${ollama.port}`,
      };
      if (c.caFile) env.TW_CA_FILE = agentPath(path.join(TLS_DATA, 'ca.pem'));
      const { exit, lines, dir } = await runDiag(f, env);
      const line = lines.find((l) => l.startsWith('broker, TLS handshake'));
      assert.ok(line, lines.join('\n'));
      assert.ok(line.startsWith(`broker, TLS handshake: ${c.outcome} `), line);
      assert.ok(line.endsWith(`TLSv1.3, CN=localhost — ${c.verdict}`), line);
      assert.equal(exit.code, c.code, lines.join('\n'));
      const report = fs.readFileSync(path.join(dir, 'report.txt'), 'utf8');
      assert.ok(report.includes(`  issued by: ${TEST_CA}`), report);
    });
  }
});

// The Linux service's settings file, as the service gets it from systemd:
// the report checks what it says, not the console's environment. The file
// is a temporary one, named by an option -help does not show.
describe('agent -diag --service', { skip: ON_WINE && 'the settings file is the Linux service\'s' }, () => {
  test('checks the settings of the file, read as systemd reads it; the first line says so', async (t) => {
    const f = fixture(t);
    const ollama = await startFakeOllama({ port: 0 });
    t.after(() => ollama.close());
    const broker = await f.broker({});
    const account = await f.account({});
    const file = path.join(f.tempDir(), 'agent.env');
    fs.writeFileSync(file, [
      '# the service\'s settings',
      '; another comment',
      '',
      `  TW_BROKER_URL = "${broker.url}"`,
      `TW_AUTH_URL='${account.url}'`,
      `OLLAMA_HOST=127.0.0.1:\\`,
      `${ollama.port}`,
      'TW_PAUSE_WHILE="game.exe, obs64.exe"  ',
      'not an assignment',
      '',
    ].join('\n'), { mode: 0o600 });
    // The console's own settings lead nowhere: the report must not use them.
    const consoleEnv = { TW_BROKER_URL: await unreachableBrokerURL(), TW_AUTH_URL: 'http://127.0.0.1:9', OLLAMA_HOST: '127.0.0.1:9', TW_ACCESS_TOKEN: TOKEN };
    const { exit, lines, dir, agent } = await runDiag(f, consoleEnv, { options: [`--service-settings=${file}`] });
    assert.equal(exit.code, 0, `${agent.stdout}\n${agent.tail()}`);
    assert.equal(lines[0], `settings: the service's (${file})`);
    assert.match(lines[1], new RegExp(`^Ollama at http://127\\.0\\.0\\.1:${ollama.port}: passed in \\d+ ms — version 0\\.0\\.0-fake$`));
    const report = fs.readFileSync(path.join(dir, 'report.txt'), 'utf8');
    assert.equal(report.split('\n')[0], lines[0]);
    for (const line of [
      `TW_BROKER_URL=${broker.url}`, `TW_AUTH_URL=${account.url}`, 'TW_PAUSE_WHILE=game.exe, obs64.exe',
      // The console's token is not the service's: none is set.
      'TW_ACCESS_TOKEN=(not set)',
      `warning: ${file}, line 9: set aside: no "=" in it`,
    ]) assert.ok(report.includes(`\n${line}\n`), `${line}\n${report}`);
    assert.ok(!report.includes(TOKEN));
  });

  test("without it, a console that is not root's checks its own settings and says how to check the service's", async (t) => {
    if (process.getuid() === 0 && fs.existsSync('/etc/tarnwick/agent.env')) {
      t.skip('root checks the service\'s settings when their file exists');
      return;
    }
    const f = fixture(t);
    const { lines } = await runDiag(f, { TW_BROKER_URL: await unreachableBrokerURL(), OLLAMA_HOST: '127.0.0.1:9' });
    assert.equal(lines[0], "settings: this console's environment (the service's settings are checked by: sudo tarnwick-agent -diag --service)");
  });

  test('settings that cannot be read: exit status 2 and the reason, no report', async (t) => {
    const f = fixture(t);
    // A folder where the file should be: root cannot read it either.
    const file = f.tempDir();
    const dir = path.join(f.tempDir(), 'report');
    const { exit, agent } = await runDiag(f, {}, { folder: dir, options: [`--service-settings=${file}`] });
    assert.equal(exit.code, 2);
    assert.ok(agent.lines.some((l) => l.text.startsWith(`diag: cannot read the service's settings: `) && l.text.includes(file)), agent.tail());
    assert.equal(agent.stdout, '');
    assert.ok(!fs.existsSync(dir));
  });
});

describe('errors that name their cause', () => {
  test('the broker behind a certificate nobody here trusts: the tunnel error names the issuer; with TW_CA_FILE the agent connects', async (t) => {
    const f = fixture(t);
    const broker = await f.broker({});
    const front = await tlsFront(broker.port);
    t.after(() => front.close());
    const env = { TW_BROKER_URL: `wss://localhost:${front.port}/agent`, TW_ACCESS_TOKEN: TOKEN, OLLAMA_HOST: '127.0.0.1:9' };
    const refused = f.agent({ env, name: 'agent without the CA' });
    const closed = await refused.waitLine(/^tunnel closed: /, { timeoutMs: START_MS });
    assert.ok(closed.text.startsWith('tunnel closed: '), closed.text);
    assert.ok(closed.text.includes(`tls handshake: certificate verify failed`), closed.text);
    assert.ok(closed.text.includes(`: ${UNKNOWN_ROOT} — `), closed.text);
    assert.ok(closed.text.endsWith(` — ${INTERCEPTS}`), closed.text);
    await refused.stop();

    const trusting = f.agent({ env: { ...env, TW_CA_FILE: agentPath(path.join(TLS_DATA, 'ca.pem')) }, name: 'agent with the CA' });
    const conn = await broker.waitForAgent({ timeoutMs: START_MS });
    assert.equal(conn.hello.token, TOKEN);
    trusting.assertCleanOutput([TOKEN]);
  });

  test("a token refused with 4401 while the broker's clock is 10 minutes ahead: the error says the clock is off", async (t) => {
    const f = fixture(t);
    const broker = await f.broker({ token: 'the-right-token', clockOffsetMs: 10 * 60 * 1000 });
    const agent = f.agent({ env: { TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: TOKEN, OLLAMA_HOST: '127.0.0.1:9' } });
    const closed = await agent.waitLine(/^tunnel closed: /, { timeoutMs: START_MS });
    assert.match(closed.text, /4401/);
    assert.ok(closed.text.endsWith(" — this computer's clock is 10 minutes behind the server's"), closed.text);
  });
});

describe('one trust for every connection', () => {
  // The account service behind a certificate that chains only to the test
  // CA, as behind a company's TLS-inspecting proxy: with the CA in
  // TW_CA_FILE the agent's own account client enrolls through it and the
  // diagnosis's account step passes; without it both fail, and the
  // diagnosis says so rather than "passed".
  for (const caFile of [true, false]) {
    test(`an account service trusted only through TW_CA_FILE, ${caFile ? 'set' : 'not set'}: enrollment and the diagnosis's account step ${caFile ? 'pass' : 'fail'}`, async (t) => {
      const f = fixture(t);
      const account = await f.account({ start: { interval: 1 }, autoConfirmAfterPolls: 0 });
      const front = await tlsFront(account.port);
      t.after(() => front.close());
      const secret = path.join(f.tempDir(), 'tarnwick', 'secret.json');
      const env = {
        TW_AUTH_URL: `https://localhost:${front.port}`,
        TW_BROKER_URL: await unreachableBrokerURL(),
        TW_SECRET_BACKEND: 'file',
        TW_SECRET_FILE: agentPath(secret),
        TW_AGENT_ID: 'agent-behind-a-proxy',
        OLLAMA_HOST: '127.0.0.1:9',
      };
      if (caFile) env.TW_CA_FILE = agentPath(path.join(TLS_DATA, 'ca.pem'));

      const enroll = f.agent({ args: ['-enroll'], env, name: 'agent -enroll' });
      const exit = await enroll.waitExit({ timeoutMs: START_MS + 10000 });
      if (caFile) {
        assert.equal(exit.code, 0, enroll.tail());
        assert.ok(enroll.texts().includes('device enrolled'), enroll.tail());
        assert.ok(fs.existsSync(secret));
      } else {
        assert.equal(exit.code, 1, enroll.tail());
        assert.match(enroll.texts().at(-1), new RegExp(`^enrollment failed: POST "https://localhost:${front.port}/enroll/start": `));
        assert.equal(account.requests.length, 0, 'a request went through an untrusted connection');
        assert.equal(fs.existsSync(secret), false);
      }

      const { lines } = await runDiag(f, env);
      const tlsLine = lines.find((l) => l.startsWith('account service, TLS handshake: '));
      assert.ok(tlsLine, lines.join('\n'));
      const request = lines.find((l) => l.startsWith('account service, HTTP request: '));
      if (caFile) {
        assert.match(tlsLine, /^account service, TLS handshake: passed in \d+ ms — .* — trusted only through a certificate that is not a public root \(TW_CA_FILE\) — /);
        assert.match(request ?? '', /^account service, HTTP request: passed in \d+ ms — HTTP status \d+$/, lines.join('\n'));
      } else {
        assert.match(tlsLine, new RegExp(`^account service, TLS handshake: FAILED after \\d+ ms — .* — refused: .* — ${INTERCEPTS}$`));
        assert.equal(request, undefined, lines.join('\n'));
      }
    });
  }
});
