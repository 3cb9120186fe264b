// `agent -pull` as a user sees it: the real executable against the fake
// Ollama, its whole console output compared byte for byte, the prompt and
// the Enter wait answered on its standard input. The refresh at the end
// reaches a stand-in agent on the control pipe (ipc_helper serve), or no
// agent at all.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { describe, test } from 'node:test';
import { AGENT_EXE, ON_WINE, RUNNER, START_MS, fixture } from './harness.mjs';
import { HELPER, PIPE, cleanEnv } from './services.mjs';
import { Waiters, delay } from '../../tools/lib/common.mjs';

const LIBRARY = 'https://ollama.com/library';
const DOWNLOAD = 'https://ollama.com/download';
const HEADER =
  "=== Add a model to this machine's Ollama ===\n\n" +
  `Browse names at ${LIBRARY} — for example:\n` +
  '  llama3.1:8b     ~5 GB, needs ~6 GB VRAM\n' +
  '  qwen2.5:14b     ~9 GB, needs ~10 GB VRAM\n' +
  '  nomic-embed-text  small, for embeddings\n\n' +
  'Model to pull (blank to cancel): ';
const ENTER = '\nPress Enter to close. ';
const TOLD = 'The agent is re-detecting its models; it will be available in a moment.\n';
const NOT_TOLD = (why) =>
  `\nThe model is installed, but the agent could not be told to re-detect it: ${why}\n` +
  "Use the tray's Models > Refresh list, or restart the Hearthlink service.\n";
const FAILED = (why) => `\n\nPull failed: ${why}\nCheck the name against ${LIBRARY} — a typo looks like this.\n`;

// What the fake Ollama's "ok" pull shows, one progress text per record.
function okTexts(name) {
  const d = createHash('sha256').update(name).digest('hex').slice(0, 12);
  return [
    'pulling manifest',
    `pulling ${d}    0.0%  (0 B / 3.0 MiB)`,
    `pulling ${d}   33.3%  (1.0 MiB / 3.0 MiB)`,
    `pulling ${d}   66.7%  (2.0 MiB / 3.0 MiB)`,
    `pulling ${d}  100.0%  (3.0 MiB / 3.0 MiB)`,
    'verifying sha256 digest',
    'writing manifest',
    'success',
  ];
}

// The progress line as drawn: each text after a carriage return, padded
// with blanks to the widest text before it; returns the bytes and the
// widest width.
function drawn(texts) {
  let widest = 0;
  let out = '';
  for (const t of texts) {
    const len = Buffer.byteLength(t);
    out += `\r${t}${' '.repeat(Math.max(0, widest - len))}`;
    widest = Math.max(widest, len);
  }
  return { out, widest };
}

function pulled(name) {
  const { out, widest } = drawn(okTexts(name));
  return `\nPulling ${name} — this can take several minutes. Ctrl-C to stop.\n\n${out}\r${' '.repeat(widest)}\rPulled ${name}.\n`;
}

// A run of a program whose console output is read as it comes and whose
// standard input the test writes.
class ConsoleRun {
  constructor(exe, args, env) {
    const command = RUNNER || exe;
    const argv = RUNNER ? [exe, ...args] : args;
    this.child = spawn(command, argv, { env: { ...cleanEnv(), ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.out = Buffer.alloc(0);
    this.err = '';
    this.waiters = new Waiters();
    this.child.stdout.on('data', (b) => {
      this.out = Buffer.concat([this.out, b]);
      this.waiters.notify();
    });
    this.child.stderr.on('data', (b) => {
      this.err += b.toString('utf8');
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  text() {
    return this.out.toString('utf8');
  }

  // Waits until the output ends with `tail`; { lines: true } reads line
  // ends as text mode writes them on Windows (CR LF) as LF.
  async until(tail, timeoutMs = START_MS, { lines = false } = {}) {
    const text = () => (lines ? this.text().replaceAll('\r\n', '\n') : this.text());
    await this.waiters.until(() => text().endsWith(tail), {
      timeoutMs,
      what: () => `${JSON.stringify(tail)} at the end of the output; output so far:\n${JSON.stringify(this.text())}\nstandard error:\n${this.err}`,
    });
  }

  type(text) {
    this.child.stdin.write(text);
  }

  kill() {
    this.child.kill('SIGKILL');
  }
}

// A stand-in agent on the control pipe that reports `state` (and `error`).
async function standInAgent(t, socketDir, state, error) {
  const address = ON_WINE ? PIPE : path.join(socketDir, 'agent.sock');
  const args = ['serve', address, state, ...(error === undefined ? [] : [error])];
  const run = new ConsoleRun(HELPER, args, {});
  t.after(async () => {
    run.child.stdin.end();
    const timer = setTimeout(() => run.kill(), 10000);
    await run.exited;
    clearTimeout(timer);
  });
  await run.until('ready\n', START_MS, { lines: true });
  return { run, address };
}

// Runs `agent -pull ARGS`, answers the prompt (when `name` is given and the
// header shows) and the Enter wait, and returns the whole output and the
// exit status.
async function pull(t, { args, name, env = {}, expectPrompt = false, beforeEnter }) {
  const run = new ConsoleRun(AGENT_EXE, ['-pull', ...args], env);
  t.after(() => run.kill());
  if (expectPrompt) {
    await run.until(HEADER);
    run.type(`${name}\n`);
  }
  await run.until(ENTER, START_MS * 2);
  if (beforeEnter) await beforeEnter(run);
  run.type('\n');
  const { code } = await run.exited;
  return { output: run.text(), code, stderr: run.err };
}

describe('agent -pull', () => {
  test('a pull with a name: no header, the live line, the closing texts, the agent told', async (t) => {
    const f = fixture(t);
    await f.ollama({ models: [] });
    const agent = await standInAgent(t, f.tempDir(), 'connected');
    const name = 'llama3.2:1b';
    const r = await pull(t, { args: [name], env: { TW_CONTROL_SOCKET: agent.address } });
    assert.equal(r.output, pulled(name) + TOLD + ENTER);
    assert.equal(r.code, 0);
    await agent.run.until('reconnect\n', START_MS, { lines: true });
  });

  test('the prompt takes the name; several arguments form one name', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ models: [] });
    const dir = f.tempDir();
    const agent = await standInAgent(t, dir, 'connected');
    const env = { TW_CONTROL_SOCKET: agent.address };

    const r = await pull(t, { args: [' ', ''], name: '  qwen2.5:0.5b ', env, expectPrompt: true });
    assert.equal(r.output, HEADER + pulled('qwen2.5:0.5b') + TOLD + ENTER);

    // Joined by single blanks and trimmed: Ollama is asked for "a b".
    ollama.setPull('a b', { preset: 'ok' });
    const joined = await pull(t, { args: ['', 'a', 'b ', ''], env });
    assert.equal(joined.output, pulled('a b') + TOLD + ENTER);
  });

  test('a blank name and the end of input at the prompt', async (t) => {
    const blank = await pull(t, { args: [], name: '', expectPrompt: true });
    assert.equal(blank.output, `${HEADER}Nothing to do.\n${ENTER}`);
    assert.equal(blank.code, 0);

    // Input that ends at the prompt: an empty line, and no Enter wait.
    const run = new ConsoleRun(AGENT_EXE, ['-pull'], {});
    t.after(() => run.kill());
    await run.until(HEADER);
    run.type('llama');
    run.child.stdin.end();
    const { code } = await run.exited;
    assert.equal(run.text(), `${HEADER}\n`);
    assert.equal(code, 0);
  });

  // Failures of the pull itself: the same two closing texts for each.
  const failures = [
    {
      what: 'an error record',
      script: { preset: 'unknown' },
      why: 'pull model manifest: file does not exist',
      texts: ['pulling manifest'],
    },
    { what: 'a 404 answer', script: { preset: '404' }, why: 'ollama status 404', texts: [] },
    {
      what: 'a stream that ends without success',
      script: { records: [{ status: 'pulling manifest' }, { status: 'writing manifest' }] },
      why: 'pull ended without success (last status: "writing manifest")',
      texts: ['pulling manifest', 'writing manifest'],
    },
    {
      what: 'a body cut off mid-record',
      script: { records: [{ status: 'pulling manifest' }, '{"status":"pulling ab'], drop: true },
      why: /^.+$/,
      texts: ['pulling manifest'],
    },
    {
      what: 'a status that is not UTF-8, and counts out of range',
      script: {
        records: [
          '{"status":"huge","total":9223372036854775807,"completed":-9223372036854775807}\n',
          Buffer.from('{"status":"bad \xff\xfe byte","total":-5,"completed":3}\n', 'latin1'),
        ],
      },
      why: /^pull ended without success \(last status: "huge"\)$/,
      texts: null,
    },
    {
      what: 'a line over the limit',
      script: { records: [{ status: 'pulling manifest' }, `{"status":"${'x'.repeat(2 * 1024 * 1024)}"}\n`] },
      why: /^.*line longer than 1048576 bytes$/,
      texts: ['pulling manifest'],
    },
  ];
  for (const c of failures) {
    test(`a failed pull: ${c.what}`, async (t) => {
      const f = fixture(t);
      const ollama = await f.ollama({ models: [] });
      ollama.setPull('broken:1b', c.script);
      const r = await pull(t, { args: ['broken:1b'] });
      let head = `\nPulling broken:1b — this can take several minutes. Ctrl-C to stop.\n\n${c.texts ? drawn(c.texts).out : ''}`;
      if (!c.texts) {
        // What the odd records draw is the unit tests' business; here the
        // run must end in a clear failure.
        const cut = r.output.indexOf('\n\nPull failed: ');
        assert.ok(cut > 0, `output was ${JSON.stringify(r.output.slice(0, 400))}`);
        r.output = head + r.output.slice(cut);
      }
      head += '\n\nPull failed: ';
      assert.ok(r.output.startsWith(head), `output was ${JSON.stringify(r.output.slice(0, 400))}`);
      const tail = `\nCheck the name against ${LIBRARY} — a typo looks like this.\n${ENTER}`;
      assert.ok(r.output.endsWith(tail), `output was ${JSON.stringify(r.output.slice(-400))}`);
      const why = r.output.slice(head.length, r.output.length - tail.length);
      if (typeof c.why === 'string') assert.equal(why, c.why);
      else assert.match(why, c.why);
      assert.equal(r.code, 0);
    });
  }

  test('Ollama not running: the reachability check says so', async (t) => {
    const r = await pull(t, { args: ['llama3.2:1b'] });
    const m = /^\nCannot reach Ollama at http:\/\/127\.0\.0\.1:11434: (.+)\n/.exec(r.output);
    assert.ok(m, `output was ${JSON.stringify(r.output)}`);
    assert.equal(
      r.output,
      `\nCannot reach Ollama at http://127.0.0.1:11434: ${m[1]}\n` +
        `Start Ollama (or install it from ${DOWNLOAD}) and try again.\n` +
        ENTER,
    );
    assert.equal(r.code, 0);
  });

  test('OLLAMA_HOST names the Ollama to pull into; a refused one is said, with exit status 1', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ port: 0, models: [] });
    const agent = await standInAgent(t, f.tempDir(), 'connected');
    const name = 'llama3.2:1b';
    const r = await pull(t, { args: [name], env: { TW_CONTROL_SOCKET: agent.address, OLLAMA_HOST: `127.0.0.1:${ollama.port}` } });
    assert.equal(r.output, pulled(name) + TOLD + ENTER);
    assert.equal(r.code, 0);
    assert.deepEqual(
      ollama.requests.map((q) => q.path),
      ['/api/tags', '/api/pull'],
    );

    const refused = await pull(t, { args: [name], env: { OLLAMA_HOST: 'ollama.example:11434' } });
    assert.equal(
      refused.output,
      `Cannot use Ollama: OLLAMA_HOST "ollama.example:11434": "ollama.example" is a host name; give Ollama's IP address on this machine or the local network, or localhost\n` +
        ENTER,
    );
    assert.equal(refused.code, 1);
  });

  test('the agent answers the refresh with an error, or is not running', async (t) => {
    const f = fixture(t);
    await f.ollama({ models: [] });
    const name = 'llama3.2:1b';

    // An error state without a message counts as told.
    const quiet = await standInAgent(t, f.tempDir(), 'error', '');
    const r0 = await pull(t, { args: [name], env: { TW_CONTROL_SOCKET: quiet.address } });
    assert.equal(r0.output, pulled(name) + TOLD + ENTER);
    quiet.run.child.stdin.end();
    await quiet.run.exited;

    const failing = await standInAgent(t, f.tempDir(), 'error', 'token refresh: 401 <from the service>');
    const r1 = await pull(t, { args: [name], env: { TW_CONTROL_SOCKET: failing.address } });
    assert.equal(r1.output, pulled(name) + NOT_TOLD('token refresh: 401 <from the service>') + ENTER);
    failing.run.child.stdin.end();
    await failing.run.exited;

    const missing = path.join(f.tempDir(), 'no-agent.sock');
    const r2 = await pull(t, { args: [name], env: { TW_CONTROL_SOCKET: missing } });
    const m = /re-detect it: (.+)\nUse the tray/.exec(r2.output);
    assert.ok(m, `output was ${JSON.stringify(r2.output)}`);
    assert.match(m[1], ON_WINE ? /^open \\\\\.\\pipe\\hearthlink-agent: / : /^connect /);
    assert.equal(r2.output, pulled(name) + NOT_TOLD(m[1]) + ENTER);
  });

  test('Ctrl-C stops the pull and the window stays readable', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ models: [] });
    ollama.setPull('slow:70b', { preset: 'ok', paceMs: 60000 });
    const run = new ConsoleRun(AGENT_EXE, ['-pull', 'slow:70b'], {});
    t.after(() => run.kill());
    await run.until('Ctrl-C to stop.\n\n', START_MS);
    // The first record waits a minute: the interrupt ends the pull first.
    run.child.kill('SIGINT');
    await run.until(ENTER);
    const head = '\nPulling slow:70b — this can take several minutes. Ctrl-C to stop.\n\n\n\nPull failed: ';
    assert.ok(run.text().startsWith(head), `output was ${JSON.stringify(run.text())}`);
    run.type('\n');
    const { code } = await run.exited;
    assert.equal(code, 0);
  });
});

// In a terminal, as a person sees it: tmux runs the console, keys go in with
// send-keys and the screen comes back with capture-pane.
describe('agent -pull in a terminal', { skip: ON_WINE && 'the terminal test runs the native build' }, () => {
  test('the progress line is rewritten in place and the closing texts stay on screen', async (t) => {
    const f = fixture(t);
    const ollama = await f.ollama({ models: [] });
    const name = 'llama3.2:1b';
    ollama.setPull(name, { preset: 'ok', paceMs: 250 });
    const agent = await standInAgent(t, f.tempDir(), 'connected');
    const server = `tw-pull-${process.pid}`;
    const tmux = (...args) => execFileSync('tmux', ['-L', server, ...args], { encoding: 'utf8' });
    t.after(() => {
      try {
        tmux('kill-server');
      } catch {
        // already gone
      }
    });
    const command = ['env', `TW_CONTROL_SOCKET=${agent.address}`, AGENT_EXE, '-pull'].map((a) => `'${a}'`).join(' ');
    tmux('-f', '/dev/null', 'new-session', '-d', '-x', '120', '-y', '30', command);
    tmux('set-option', '-g', 'remain-on-exit', 'on');
    const screen = () => tmux('capture-pane', '-p').split('\n').map((l) => l.trimEnd());
    const until = async (what, check) => {
      const end = Date.now() + START_MS;
      for (;;) {
        const lines = screen();
        if (check(lines)) return lines;
        if (Date.now() > end) assert.fail(`${what}; the screen:\n${lines.join('\n')}`);
        await delay(50);
      }
    };

    await until('no prompt', (l) => l.some((x) => x.startsWith('Model to pull (blank to cancel):')));
    tmux('send-keys', '-l', name);
    tmux('send-keys', 'Enter');

    // While it pulls: one progress line under the header, never a second.
    const seen = new Set();
    const texts = okTexts(name);
    const progress = (l) => l.filter((x) => texts.includes(x));
    await until('the pull did not finish', (l) => {
      const p = progress(l);
      assert.ok(p.length <= 1, `more than one progress line on screen:\n${l.join('\n')}`);
      if (p.length) seen.add(p[0]);
      return l.includes('Press Enter to close.');
    });
    assert.ok(seen.size >= 3, `the progress line showed only ${JSON.stringify([...seen])}`);

    const lines = screen();
    const at = lines.indexOf(`Pulling ${name} — this can take several minutes. Ctrl-C to stop.`);
    assert.ok(at > 0, `no pulling line:\n${lines.join('\n')}`);
    assert.deepEqual(lines.slice(at, at + 6), [
      `Pulling ${name} — this can take several minutes. Ctrl-C to stop.`,
      '',
      `Pulled ${name}.`,
      'The agent is re-detecting its models; it will be available in a moment.',
      '',
      'Press Enter to close.',
    ]);
    tmux('send-keys', 'Enter');
    await until('the console did not end after Enter', () => /^1$/.test(tmux('display-message', '-p', '#{pane_dead}').trim()));
  });
});
