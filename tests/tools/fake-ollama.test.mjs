// The fake Ollama is the ground truth of the agent's relay tests: what it
// records and what it streams must be exactly what the tests believe.
// Every server here listens on a free port, never on 11434.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, describe, test } from 'node:test';
import { DEFAULT_USAGE, MAX_LINE, cannedText, startFakeOllama } from '../../tools/fake-ollama.mjs';

const fakes = [];
async function fake(options = {}) {
  const f = await startFakeOllama({ port: 0, ...options });
  fakes.push(f);
  return f;
}
after(async () => {
  for (const f of fakes) await f.close();
});

// A raw HTTP exchange: status, the body bytes received, and the error that
// ended it, if any. Gives up after waitMs and reports what arrived by then.
function exchange(fakeServer, { method = 'POST', path = '/api/chat', body, headers = {}, waitMs = 3000 }) {
  return new Promise((resolve) => {
    const parts = [];
    let status = null;
    let done = false;
    const finish = (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      req.destroy();
      resolve({ status, bytes: Buffer.concat(parts), text: Buffer.concat(parts).toString('utf8'), error });
    };
    const req = http.request({ host: '127.0.0.1', port: fakeServer.port, method, path, headers }, (res) => {
      status = res.statusCode;
      res.on('data', (d) => parts.push(d));
      res.on('end', () => finish(null));
      res.on('error', (e) => finish(e));
      res.on('aborted', () => finish(new Error('aborted')));
    });
    req.on('error', (e) => finish(e));
    const timer = setTimeout(() => finish('timeout'), waitMs);
    req.end(body);
  });
}

const chat = (model = 'llama3.2:3b', extra = {}) => JSON.stringify({ model, messages: [{ role: 'user', content: 'hi' }], ...extra });

describe('answers', () => {
  test('records each request exactly as it arrived', async () => {
    const f = await fake();
    const body = Buffer.from('{ "model":"llama3.2:3b",  "prompt":"caf\u00e9 \u2028 <&>", "stream":false }');
    await exchange(f, { path: '/api/generate?x=1', body, headers: { 'Content-Type': 'application/json', 'X-Odd': 'A b' } });
    const r = await f.waitForRequest({ path: '/api/generate?x=1' });
    assert.equal(r.method, 'POST');
    assert.ok(r.body.equals(body), 'body bytes are kept unchanged');
    assert.equal(r.headers['content-type'], 'application/json');
    assert.deepEqual(r.rawHeaders.slice(r.rawHeaders.indexOf('X-Odd'), r.rawHeaders.indexOf('X-Odd') + 2), ['X-Odd', 'A b']);
    assert.equal(r.model, 'llama3.2:3b');
    assert.equal(r.status, 200);
  });

  test('a chat streams n content lines and a final line with the counts', async () => {
    const f = await fake({ lines: 4 });
    const res = await exchange(f, { body: chat() });
    assert.equal(res.status, 200);
    const lines = res.text.split('\n');
    assert.equal(lines.pop(), '', 'the stream ends with a line feed');
    const records = lines.map((l) => JSON.parse(l));
    assert.equal(records.length, 5);
    assert.equal(records.slice(0, 4).map((r) => r.message.content).join(''), cannedText(4));
    assert.ok(records.slice(0, 4).every((r) => r.done === false && r.message.role === 'assistant'));
    const last = records[4];
    assert.equal(last.done, true);
    assert.equal(last.eval_count, 4);
    for (const key of ['prompt_eval_count', 'total_duration', 'eval_duration']) assert.equal(last[key], DEFAULT_USAGE[key]);
  });

  test('generate streams response pieces; stream false and embeddings give one line', async () => {
    const f = await fake({ lines: 3 });
    const gen = (await exchange(f, { path: '/api/generate', body: '{"model":"llama3.2:3b","prompt":"x"}' })).text.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(gen.length, 4);
    assert.equal(gen.slice(0, 3).map((r) => r.response).join(''), cannedText(3));
    assert.equal(gen[3].done, true);

    const single = await exchange(f, { body: chat('llama3.2:3b', { stream: false }) });
    const singleLines = single.text.split('\n').filter(Boolean);
    assert.equal(singleLines.length, 1);
    assert.equal(JSON.parse(singleLines[0]).message.content, cannedText(3));

    const emb = await exchange(f, { path: '/api/embeddings', body: '{"model":"nomic-embed-text:latest","prompt":"x"}' });
    assert.match(emb.text, /^\{"embedding":\[[^\n]+\]\}\n$/);
  });

  test('/api/tags lists the models, or fails as configured', async () => {
    const f = await fake({ models: ['a:1', 'b:latest'] });
    const ok = await exchange(f, { method: 'GET', path: '/api/tags' });
    assert.deepEqual(JSON.parse(ok.text).models.map((m) => m.name), ['a:1', 'b:latest']);
    f.setTags('error');
    const err = await exchange(f, { method: 'GET', path: '/api/tags' });
    assert.equal(err.status, 500);
    assert.equal(JSON.parse(err.text).models, undefined);
    f.setTags('not-json');
    const notJson = await exchange(f, { method: 'GET', path: '/api/tags' });
    assert.throws(() => JSON.parse(notJson.text));
    f.setModels([]);
    f.setTags('ok');
    assert.deepEqual(JSON.parse((await exchange(f, { method: 'GET', path: '/api/tags' })).text), { models: [] });
  });

  test('streams the given pieces and records every line as written', async () => {
    const pieces = ['<b>', ' & ', '\u2028'];
    const f = await fake({ behaviors: { 'llama3.2:3b': { pieces, crlf: true } } });
    const res = await exchange(f, { body: chat() });
    const r = await f.waitForRequest({ path: '/api/chat' });
    await f.waitForEnd(r);
    assert.equal(res.text, r.lines.map((l) => l + '\r\n').join(''));
    const records = r.lines.map((l) => JSON.parse(l));
    assert.deepEqual(records.slice(0, 3).map((x) => x.message.content), pieces);
    assert.equal(records[3].done, true);
    assert.equal(records[3].eval_count, 3);
  });

  test('a model that is not installed is answered 404 as Ollama does', async () => {
    const f = await fake();
    const res = await exchange(f, { body: chat('mistral') });
    assert.equal(res.status, 404);
    assert.equal(JSON.parse(res.text).error, 'model "mistral" not found, try pulling it first');
  });
});

describe('models in memory', () => {
  test('an answered request loads its model, keep_alive 0 unloads it, and /api/ps lists what is held', async () => {
    const f = await fake({ models: ['llama3.2:3b', 'owner:7b'], running: ['owner:7b'] });
    const names = async () => JSON.parse((await exchange(f, { method: 'GET', path: '/api/ps' })).text).models.map((m) => m.name);
    assert.deepEqual(await names(), ['owner:7b']);
    assert.equal((await exchange(f, { body: chat() })).status, 200);
    assert.deepEqual((await names()).sort(), ['llama3.2:3b', 'owner:7b']);
    const unload = await exchange(f, { path: '/api/generate', body: JSON.stringify({ model: 'llama3.2:3b', keep_alive: 0 }) });
    assert.equal(unload.status, 200);
    assert.equal(JSON.parse(unload.text).done_reason, 'unload');
    assert.deepEqual(await names(), ['owner:7b']);
    assert.deepEqual(f.unloads, ['llama3.2:3b']);
  });
});

describe('behaviours', () => {
  const lines = (text) => text.split('\n').slice(0, -1);
  const cases = [
    {
      behavior: '404',
      check: (r) => {
        assert.equal(r.status, 404);
        assert.match(JSON.parse(r.text).error, /not found/);
      },
    },
    {
      behavior: 'crlf',
      check: (r) => {
        assert.ok(r.text.length > 0 && r.text.split('\r\n').length === 4 && !/[^\r]\n/.test(r.text), JSON.stringify(r.text));
      },
    },
    {
      behavior: 'blank-lines',
      check: (r) => {
        const all = lines(r.text);
        assert.equal(all.filter((l) => l.trim() !== '').length, 3);
        assert.ok(all.includes(''));
        assert.ok(all.some((l) => l !== '' && l.trim() === ''));
      },
    },
    {
      behavior: 'not-json',
      check: (r) => {
        const all = lines(r.text);
        assert.equal(all.length, 4);
        assert.equal(all.filter((l) => { try { JSON.parse(l); return false; } catch { return true; } }).length, 1);
      },
    },
    {
      behavior: 'long-line',
      check: (r) => {
        const sizes = lines(r.text).map((l) => Buffer.byteLength(l));
        assert.equal(sizes.filter((s) => s > MAX_LINE).length, 1);
        assert.equal(sizes.length, 4);
        JSON.parse(lines(r.text)[1]);
      },
    },
    {
      behavior: 'drop-mid',
      check: (r) => {
        assert.equal(r.status, 200);
        assert.ok(r.error && r.error !== 'timeout', `the connection is dropped, not ended (${r.error})`);
        assert.equal(lines(r.text).length, 2);
      },
    },
    {
      behavior: 'stall-mid',
      waitMs: 150,
      check: (r) => {
        assert.equal(r.error, 'timeout');
        assert.equal(lines(r.text).length, 2);
      },
    },
    {
      behavior: 'stall-headers',
      waitMs: 150,
      check: (r) => {
        assert.equal(r.error, 'timeout');
        assert.equal(r.status, null);
      },
    },
    {
      behavior: { preset: 'stall-mid', stallAfter: 0, lines: 5 },
      waitMs: 150,
      check: (r) => {
        assert.equal(r.status, 200);
        assert.equal(r.text, '');
      },
    },
  ];

  test('each behaviour misbehaves as described, for its model only', async () => {
    const f = await fake({ lines: 2 });
    for (const c of cases) {
      const name = typeof c.behavior === 'string' ? c.behavior : JSON.stringify(c.behavior);
      f.setBehavior('llama3.2:3b', c.behavior);
      const r = await exchange(f, { body: chat(), waitMs: c.waitMs ?? 3000 });
      try {
        c.check(r);
      } catch (err) {
        err.message = `${name}: ${err.message}`;
        throw err;
      }
      const other = await exchange(f, { body: chat('nomic-embed-text:latest') });
      assert.equal(lines(other.text).length, 3, `${name} must not touch other models`);
    }
  });

  test('a client that leaves a stalled answer is recorded as aborted', async () => {
    const f = await fake({ behavior: 'stall-mid' });
    await exchange(f, { body: chat(), waitMs: 100 });
    const r = await f.waitForRequest({ path: '/api/chat' });
    await f.waitForEnd(r);
    assert.equal(r.aborted, true);
  });

  test('a taken port fails at once with a clear message', async () => {
    const f = await fake();
    const started = Date.now();
    await assert.rejects(startFakeOllama({ port: f.port }), (err) => {
      assert.equal(err.message.startsWith(`127.0.0.1:${f.port} is in use — is a real Ollama running?`), true, err.message);
      return true;
    });
    assert.ok(Date.now() - started < 2000);
  });
});

describe('pulls', () => {
  const pullBody = (model) => JSON.stringify({ model, stream: true });
  const records = (text) => text.split('\n').filter(Boolean).map((l) => JSON.parse(l));

  test('a known name streams progress to "success" and is installed afterwards', async () => {
    const f = await fake({ models: [] });
    const r = await exchange(f, { method: 'POST', path: '/api/pull', body: pullBody('llama3.2:1b') });
    assert.equal(r.status, 200);
    const got = records(r.text);
    assert.deepEqual(got[0], { status: 'pulling manifest' });
    assert.ok(got.some((x) => x.total === 3145728 && x.completed === 1048576));
    assert.deepEqual(got.at(-1), { status: 'success' });
    assert.deepEqual(f.models, ['llama3.2:1b']);
  });

  test('an unknown name ends with an error record, and a script can answer otherwise', async () => {
    const f = await fake({ models: [], pulls: { gone: { preset: '404' }, cut: { preset: 'drop-mid' } } });
    const unknown = await exchange(f, { method: 'POST', path: '/api/pull', body: pullBody('no-such-model') });
    assert.equal(unknown.status, 200);
    assert.deepEqual(records(unknown.text).at(-1), { error: 'pull model manifest: file does not exist' });
    const gone = await exchange(f, { method: 'POST', path: '/api/pull', body: pullBody('gone') });
    assert.equal(gone.status, 404);
    f.setPull('raw', { records: ['not json\n', '{"status":"success"}\n'] });
    const raw = await exchange(f, { method: 'POST', path: '/api/pull', body: pullBody('raw') });
    assert.equal(raw.text, 'not json\n{"status":"success"}\n');
    assert.deepEqual(f.models, ['raw']);
  });
});
