#!/usr/bin/env node
// A stand-in for Ollama's HTTP API that streams a canned answer. It records
// every request exactly as it arrived and can misbehave on demand (error
// statuses, stalls, dropped connections, over-long or odd lines), per model
// name or for every request. Library: startFakeOllama(options); command: see
// usage().

import { createHash } from 'node:crypto';
import http from 'node:http';
import { pathToFileURL } from 'node:url';
import {
  HOST,
  Waiters,
  closeServer,
  delay,
  intOption,
  listenLocal,
  parseCommandLine,
  readBody,
  sendJSON,
  stopOnSignals,
  trackSockets,
} from './lib/common.mjs';

export const OLLAMA_PORT = 11434;
export const DEFAULT_MODELS = Object.freeze(['llama3.2:3b', 'nomic-embed-text:latest']);
export const MAX_LINE = 4 * 1024 * 1024;
// What GET /api/version answers: plainly not a release of the real server.
export const FAKE_VERSION = '0.0.0-fake';

// Counts on the final line of a completed generation; eval_count is the number
// of content lines actually streamed unless a behaviour sets it.
export const DEFAULT_USAGE = Object.freeze({
  total_duration: 4883583458,
  load_duration: 1334875,
  prompt_eval_count: 26,
  prompt_eval_duration: 342546000,
  eval_duration: 4535599000,
});

const ANSWER =
  'The sky looks blue because air molecules scatter short blue wavelengths of sunlight much more than long red ones, ' +
  'so blue light reaches your eyes from every direction of the sky.';
const WORDS = ANSWER.split(' ');

// The content pieces of a streamed answer of n lines: words of the canned
// answer, cycling when n is larger, each after the first led by a blank.
export function cannedPieces(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push((i === 0 ? '' : ' ') + WORDS[i % WORDS.length]);
  return out;
}

export function cannedText(n) {
  return cannedPieces(n).join('');
}

// Named behaviours; an object may name one in `preset` and override fields.
//   status             answer with this status and an Ollama-like error body
//   stallBeforeHeaders never answer at all
//   stallAfter: n      stream n lines, then stall with the connection open
//   dropAfter: n       stream n lines, then drop the connection
//   longLine           { after: n, bytes: N }: after n lines, one JSON line of
//                      N bytes (default 4 MiB + 64 KiB, over the agent's limit)
//   blankLines         a blank and a white-space-only line between records
//   crlf               CR LF line ends
//   notJson            { after: n, text }: after n lines, a line that is not JSON
//   final: false       leave out the final done:true line
//   lines, paceMs      number of content lines and pause before each line
//   pieces             the content pieces to stream instead of the canned
//                      answer (their number replaces lines)
//   usage              overrides of the counts on the final line
export const PRESETS = Object.freeze({
  ok: {},
  404: { status: 404 },
  500: { status: 500 },
  'stall-headers': { stallBeforeHeaders: true },
  'stall-mid': { stallAfter: 2 },
  'drop-mid': { dropAfter: 2 },
  'long-line': { longLine: { after: 1 } },
  'blank-lines': { blankLines: true },
  crlf: { crlf: true },
  'not-json': { notJson: { after: 1 } },
  'no-final': { final: false },
});

export function resolveBehavior(b) {
  if (b === undefined || b === null) return {};
  if (typeof b === 'string') {
    if (!(b in PRESETS)) throw new Error(`unknown behaviour ${JSON.stringify(b)} (one of ${Object.keys(PRESETS).join(', ')})`);
    return { ...PRESETS[b] };
  }
  if (b.preset !== undefined) return { ...resolveBehavior(b.preset), ...b };
  return { ...b };
}

function tagEntry(name) {
  const digest = createHash('sha256').update(name).digest('hex');
  const base = name.split(':')[0];
  const embed = base.includes('embed');
  return {
    name,
    model: name,
    modified_at: '2025-01-15T10:24:31.125379512Z',
    size: embed ? 274302450 : 2019393189,
    digest,
    details: {
      parent_model: '',
      format: 'gguf',
      family: embed ? 'nomic-bert' : 'llama',
      families: [embed ? 'nomic-bert' : 'llama'],
      parameter_size: embed ? '137M' : '3.2B',
      quantization_level: embed ? 'F16' : 'Q4_K_M',
    },
  };
}

const INFERENCE_PATHS = new Set(['/api/chat', '/api/generate', '/api/embeddings']);

export class FakeOllama {
  constructor(options) {
    this.models = [...(options.models ?? DEFAULT_MODELS)];
    // The models held in memory, as Ollama's /api/ps lists them: loaded by
    // an answered inference request, dropped by a request with keep_alive 0.
    this.running = new Set(options.running ?? []);
    this.unloads = [];
    this.tags = options.tags ?? 'ok';
    this.defaultBehavior = resolveBehavior(options.behavior);
    this.behaviors = new Map(Object.entries(options.behaviors ?? {}).map(([m, b]) => [m, resolveBehavior(b)]));
    this.lines = options.lines ?? 6;
    this.paceMs = options.paceMs ?? 0;
    this.embeddingDims = options.embeddingDims ?? 8;
    this.pulls = new Map(Object.entries(options.pulls ?? {}));
    this.pullable = new Set(options.pullable ?? PULLABLE);
    this.requests = [];
    this.waiters = new Waiters();
    this.#log = typeof options.log === 'function' ? options.log : null;
  }

  #log;
  #server = null;
  #sockets = null;
  #stop = new AbortController();

  async listen(port) {
    this.#server = http.createServer((req, res) => {
      this.#handle(req, res).catch((err) => {
        this.#log?.(`error answering ${req.method} ${req.url}: ${err.message}`);
        if (!res.headersSent) sendJSON(res, 500, { error: err.message });
        else res.destroy();
      });
    });
    this.#sockets = trackSockets(this.#server);
    this.port = await listenLocal(this.#server, port, {
      inUseHint: 'is a real Ollama running? Stop it (or whatever holds the port) before starting the stand-in, or give the stand-in another port',
    });
    this.url = `http://${HOST}:${this.port}`;
    return this;
  }

  setModels(models) {
    this.models = [...models];
  }

  // What is held in memory now (the owner's own models, say).
  setRunning(models) {
    this.running = new Set(models);
  }

  // 'ok', 'error' (status 500 and a JSON body without models), 'not-json',
  // 'stall', or { status, body } with body an object or a raw text.
  setTags(mode) {
    this.tags = mode;
  }

  // Behaviour for one model, or with model null for every model that has
  // none of its own.
  setBehavior(model, behavior) {
    if (model === null) this.defaultBehavior = resolveBehavior(behavior);
    else this.behaviors.set(model, resolveBehavior(behavior));
  }

  // How a pull of one model is answered, see PULL_SCRIPT_HELP.
  setPull(model, script) {
    this.pulls.set(model, script);
  }

  clearRequests() {
    this.requests.length = 0;
  }

  // Resolves with the first recorded request that matches: a predicate on the
  // record, or an object of record fields ({ path: '/api/chat' }).
  waitForRequest(match = () => true, { timeoutMs = 5000, from = 0 } = {}) {
    const test = typeof match === 'function' ? match : (r) => Object.entries(match).every(([k, v]) => r[k] === v);
    return this.waiters.until(
      () => {
        for (let i = from; i < this.requests.length; i++) if (test(this.requests[i])) return this.requests[i];
        return null;
      },
      { timeoutMs, what: () => `a request matching ${typeof match === 'function' ? 'the predicate' : JSON.stringify(match)} (${this.requests.length} so far)` },
    );
  }

  // Resolves once the request's answer has ended, normally or because the
  // client went away (record.aborted tells which).
  waitForEnd(record, { timeoutMs = 5000 } = {}) {
    return this.waiters.until(() => (record.endedAt ? record : null), { timeoutMs, what: `the end of ${record.method} ${record.path}` });
  }

  async close() {
    this.#stop.abort();
    this.waiters.close(new Error('fake Ollama closed'));
    if (this.#server) await closeServer(this.#server, this.#sockets);
  }

  async #handle(req, res) {
    const record = {
      method: req.method,
      path: req.url,
      headers: req.headers,
      rawHeaders: req.rawHeaders,
      at: Date.now(),
      body: null,
      text: null,
      json: undefined,
      model: undefined,
      status: null,
      // The lines of a 200 answer as written, without their line ends (the
      // blank lines of the blankLines behaviour left out).
      lines: [],
      endedAt: null,
      aborted: false,
    };
    // A client that goes away stops whatever this answer is doing.
    const gone = new AbortController();
    const onStop = () => gone.abort();
    this.#stop.signal.addEventListener('abort', onStop, { once: true });
    res.on('close', () => {
      this.#stop.signal.removeEventListener('abort', onStop);
      if (!res.writableFinished) record.aborted = true;
      record.endedAt = Date.now();
      gone.abort();
      this.waiters.notify();
    });

    try {
      record.body = await readBody(req);
    } catch (err) {
      record.body = Buffer.alloc(0);
      record.error = err.message;
      this.requests.push(record);
      this.waiters.notify();
      if (!res.headersSent && !res.destroyed) sendJSON(res, 400, { error: err.message });
      return;
    }
    record.text = record.body.toString('utf8');
    try {
      record.json = JSON.parse(record.text);
    } catch {
      record.json = undefined;
    }
    if (record.json && typeof record.json === 'object' && typeof record.json.model === 'string') record.model = record.json.model;
    this.requests.push(record);
    this.waiters.notify();
    this.#log?.(`${req.method} ${req.url}${record.model ? ` model=${record.model}` : ''}`);

    const path = new URL(req.url, 'http://x').pathname;
    const answer = (status, value) => {
      record.status = status;
      sendJSON(res, status, value);
    };

    if (path === '/' && (req.method === 'GET' || req.method === 'HEAD')) {
      record.status = 200;
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('Ollama is running');
      return;
    }
    if (path === '/api/tags' && req.method === 'GET') {
      await this.#answerTags(record, res, gone.signal);
      return;
    }
    if (path === '/api/version' && req.method === 'GET') {
      answer(200, { version: FAKE_VERSION });
      return;
    }
    if (path === '/api/ps' && req.method === 'GET') {
      const expires = new Date(Date.now() + 5 * 60 * 1000).toISOString();
      answer(200, {
        models: [...this.running].map((name) => ({ ...tagEntry(name), expires_at: expires, size_vram: tagEntry(name).size })),
      });
      return;
    }
    if (path === '/api/pull' && req.method === 'POST') {
      await this.#answerPull(record, res, gone.signal);
      return;
    }
    if (!INFERENCE_PATHS.has(path) || req.method !== 'POST') {
      record.status = 404;
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found');
      return;
    }

    const body = record.json;
    if (body === undefined || body === null || typeof body !== 'object' || Array.isArray(body)) {
      answer(400, { error: body === undefined ? 'invalid character in request body: not JSON' : 'request body must be a JSON object' });
      return;
    }
    if (typeof body.model !== 'string' || body.model === '') {
      answer(400, { error: 'model is required' });
      return;
    }
    // A keep-alive of zero with nothing to answer unloads the model, as
    // Ollama does ("ollama stop").
    if (path === '/api/generate' && (body.keep_alive === 0 || body.keep_alive === '0') && !body.prompt) {
      this.running.delete(body.model);
      this.unloads.push(body.model);
      answer(200, { model: body.model, created_at: new Date().toISOString(), response: '', done: true, done_reason: 'unload' });
      return;
    }
    const own = this.behaviors.get(body.model);
    const b = own ?? this.defaultBehavior;
    if (!own && !this.models.includes(body.model)) {
      answer(404, { error: `model "${body.model}" not found, try pulling it first` });
      return;
    }
    if (b.stallBeforeHeaders) {
      await untilAborted(gone.signal);
      return;
    }
    if (b.status !== undefined && b.status !== 200) {
      answer(b.status, {
        error: b.status === 404 ? `model "${body.model}" not found, try pulling it first` : `fake failure with status ${b.status}`,
      });
      return;
    }
    this.running.add(body.model);
    await this.#stream(path, body, b, record, res, gone.signal);
  }

  async #answerTags(record, res, signal) {
    const mode = this.tags;
    if (mode === 'stall') {
      await untilAborted(signal);
      return;
    }
    if (mode === 'error') {
      record.status = 500;
      sendJSON(res, 500, { error: 'something went wrong loading the model list' });
      return;
    }
    if (mode === 'not-json') {
      record.status = 200;
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<html><body>this is not the Ollama API</body></html>\n');
      return;
    }
    if (mode && typeof mode === 'object') {
      record.status = mode.status ?? 200;
      const text = typeof mode.body === 'string' ? mode.body : JSON.stringify(mode.body ?? {});
      res.writeHead(record.status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(text);
      return;
    }
    record.status = 200;
    sendJSON(res, 200, { models: this.models.map(tagEntry) });
  }

  // A pull as Ollama streams it: progress records, then "success", and the
  // model is installed. A name it does not know fails the way Ollama's does:
  // status 200 and an error record.
  async #answerPull(record, res, signal) {
    const body = record.json;
    const name = body && typeof body === 'object' && typeof body.model === 'string' ? body.model : '';
    const script = this.pulls.get(name) ?? (this.pullable.has(name) ? { preset: 'ok' } : { preset: 'unknown' });
    const preset = script.preset ? PULL_PRESETS[script.preset] : {};
    const s = { ...preset, ...script };
    if (s.status !== undefined && s.status !== 200) {
      record.status = s.status;
      sendJSON(res, s.status, { error: `fake pull failure with status ${s.status}` });
      return;
    }
    const records = typeof s.records === 'function' ? s.records(name) : s.records;
    record.status = 200;
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    res.flushHeaders();
    for (const r of records) {
      if ((s.paceMs ?? 0) > 0 && !(await delay(s.paceMs, signal))) return;
      // A Buffer goes out as it is: bytes that are not UTF-8.
      const text = typeof r === 'string' || Buffer.isBuffer(r) ? r : JSON.stringify(r) + '\n';
      record.lines.push(text);
      if (!(await writeOut(res, text, signal))) return;
    }
    if (s.drop) {
      res.socket?.destroy();
      return;
    }
    const parsed = records.map((r) => {
      if (typeof r !== 'string') return r;
      try {
        return JSON.parse(r);
      } catch {
        return null;
      }
    });
    if (parsed.some((r) => r?.status === 'success') && !this.models.includes(name)) {
      this.models.push(name);
    }
    res.end();
  }

  async #stream(path, body, b, record, res, signal) {
    const model = body.model;
    const nLines = Array.isArray(b.pieces) ? b.pieces.length : (b.lines ?? this.lines);
    const pace = b.paceMs ?? this.paceMs;
    const eol = b.crlf ? '\r\n' : '\n';
    const streaming = path !== '/api/embeddings' && body.stream !== false;

    // The records of the answer, in order, before the behaviour's extras.
    const records = [];
    const now = () => new Date().toISOString();
    const usage = (count) => ({ ...DEFAULT_USAGE, eval_count: count, ...(b.usage ?? {}) });
    const pieces = Array.isArray(b.pieces) ? b.pieces.map(String) : cannedPieces(nLines);
    if (path === '/api/embeddings') {
      const embedding = [];
      for (let i = 0; i < this.embeddingDims; i++) embedding.push(Math.round(Math.sin(i + model.length) * 1e6) / 1e6);
      records.push({ embedding });
    } else if (!streaming) {
      const done = { done: true, done_reason: 'stop', ...orderedUsage(usage(nLines)) };
      if (b.final === false) delete done.done;
      records.push(
        path === '/api/chat'
          ? { model, created_at: now(), message: { role: 'assistant', content: pieces.join('') }, ...done }
          : { model, created_at: now(), response: pieces.join(''), ...done },
      );
    } else {
      for (const piece of pieces) {
        records.push(
          path === '/api/chat'
            ? { model, created_at: now(), message: { role: 'assistant', content: piece }, done: false }
            : { model, created_at: now(), response: piece, done: false },
        );
      }
      if (b.final !== false) {
        records.push(
          path === '/api/chat'
            ? { model, created_at: now(), message: { role: 'assistant', content: '' }, done_reason: 'stop', done: true, ...orderedUsage(usage(nLines)) }
            : { model, created_at: now(), response: '', done: true, done_reason: 'stop', context: [128006, 882, 128007], ...orderedUsage(usage(nLines)) },
        );
      }
    }

    record.status = 200;
    res.writeHead(200, { 'Content-Type': streaming ? 'application/x-ndjson' : 'application/json; charset=utf-8' });
    res.flushHeaders();

    const longAfter = b.longLine ? (b.longLine.after ?? 1) : -1;
    const notJsonAfter = b.notJson ? (typeof b.notJson === 'object' ? (b.notJson.after ?? 1) : 1) : -1;
    let written = 0;
    const line = (text) => {
      record.lines.push(text);
      return writeOut(res, text + eol, signal);
    };
    for (let i = 0; i <= records.length; i++) {
      if (signal.aborted) return;
      if (i === b.stallAfter) {
        await untilAborted(signal);
        return;
      }
      if (i === b.dropAfter) {
        res.socket?.destroy();
        return;
      }
      if (i === longAfter) {
        if (!(await line(longLine(model, b.longLine.bytes ?? MAX_LINE + 64 * 1024)))) return;
      }
      if (i === notJsonAfter) {
        const text = (typeof b.notJson === 'object' && b.notJson.text) || 'this line is not JSON';
        if (!(await line(text))) return;
      }
      if (i === records.length) break;
      if (pace > 0 && !(await delay(pace, signal))) return;
      if (b.blankLines && i > 0 && !(await writeOut(res, eol + ' \t ' + eol, signal))) return;
      if (!(await line(JSON.stringify(records[i])))) return;
      written++;
    }
    record.linesWritten = written;
    res.end();
  }
}

// Names a pull succeeds for unless a script says otherwise.
export const PULLABLE = Object.freeze(['llama3.2:1b', 'qwen2.5:0.5b']);

// What a pull answers, per preset; a script may name one in `preset` and
// override fields: records (objects are sent as JSON lines, strings as they
// are; or a function of the name), paceMs before each record, status (an
// HTTP error instead), drop (cut the connection after the records).
export const PULL_PRESETS = Object.freeze({
  ok: {
    records: (name) => [
      { status: 'pulling manifest' },
      ...[0, 1048576, 2097152, 3145728].map((completed) => ({
        status: `pulling ${digestOf(name).slice(0, 12)}`,
        digest: `sha256:${digestOf(name)}`,
        total: 3145728,
        completed,
      })),
      { status: 'verifying sha256 digest' },
      { status: 'writing manifest' },
      { status: 'success' },
    ],
  },
  unknown: { records: [{ status: 'pulling manifest' }, { error: 'pull model manifest: file does not exist' }] },
  404: { status: 404 },
  'drop-mid': { records: [{ status: 'pulling manifest' }, { status: 'downloading', total: 100, completed: 10 }], drop: true },
});

function digestOf(name) {
  return createHash('sha256').update(name).digest('hex');
}

// The counts of a final line in the order Ollama writes them.
function orderedUsage(u) {
  const out = {};
  for (const key of ['total_duration', 'load_duration', 'prompt_eval_count', 'prompt_eval_duration', 'eval_count', 'eval_duration']) {
    if (u[key] !== undefined) out[key] = u[key];
  }
  return out;
}

// One JSON line of exactly `bytes` bytes (without its line end).
export function longLine(model, bytes) {
  const head = JSON.stringify({ model, created_at: '2025-01-15T10:24:31Z', message: { role: 'assistant', content: '' } }).slice(0, -3);
  const tail = '"},"done":false}';
  const fill = bytes - Buffer.byteLength(head) - Buffer.byteLength(tail);
  if (fill < 0) throw new Error(`a line of ${bytes} bytes is too short to hold a record`);
  return head + 'x'.repeat(fill) + tail;
}

function untilAborted(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    signal.addEventListener('abort', resolve, { once: true });
  });
}

// Writes and waits until the client has taken the bytes, so a slow reader
// slows the stream down as a real server would. False when the client left.
function writeOut(res, text, signal) {
  return new Promise((resolve) => {
    if (signal.aborted || res.destroyed) return resolve(false);
    const onAbort = () => resolve(false);
    signal.addEventListener('abort', onAbort, { once: true });
    res.write(text, (err) => {
      signal.removeEventListener('abort', onAbort);
      resolve(!err && !signal.aborted);
    });
  });
}

// Starts the stand-in on 127.0.0.1. Options:
//   port          default 11434 (tests of the tools pass 0 for a free port)
//   models        installed model names (default DEFAULT_MODELS)
//   tags          answer of /api/tags, see FakeOllama.setTags
//   behavior      behaviour for every model (preset name or object)
//   behaviors     { model: behaviour } per model name
//   lines         content lines per streamed answer (default 6)
//   paceMs        pause before each line (default 0)
//   embeddingDims length of an embedding (default 8)
//   pulls         { name: script } for /api/pull, see PULL_PRESETS
//   pullable      names whose pull succeeds without a script (default PULLABLE)
//   log           function receiving one line per request (default: silent)
export async function startFakeOllama(options = {}) {
  const fake = new FakeOllama(options);
  await fake.listen(options.port ?? OLLAMA_PORT);
  return fake;
}

function usage() {
  return `usage: node tools/fake-ollama.mjs [options]

A stand-in for Ollama's HTTP API that streams a canned answer.

  --port N               port on 127.0.0.1 (default 11434; 0 = any free port)
  --models LIST          installed models, comma-separated
                         (default ${DEFAULT_MODELS.join(',')})
  --lines N              content lines per streamed answer (default 12)
  --pace-ms N            pause before each line (default 60)
  --behavior [MODEL=]B   misbehave for one model, or for every model without
                         MODEL=; repeatable. B is one of:
                         ${Object.keys(PRESETS).join(', ')}
  --tags MODE            answer of /api/tags: ok, error, not-json or stall
  --running LIST         models held in memory at start (/api/ps), e.g. the
                         owner's; an answered request loads its model, a
                         request with keep_alive 0 unloads it
  --verbose              print one line per request
`;
}

async function main() {
  const v = parseCommandLine(
    {
      port: { type: 'string' },
      models: { type: 'string' },
      lines: { type: 'string' },
      'pace-ms': { type: 'string' },
      behavior: { type: 'string', multiple: true },
      tags: { type: 'string' },
      running: { type: 'string' },
      verbose: { type: 'boolean' },
    },
    usage(),
  );
  const fail = (message, status = 2) => {
    process.stderr.write(`fake-ollama: ${message}\n`);
    process.exit(status);
  };
  const models = v.models === undefined ? DEFAULT_MODELS : v.models.split(',').map((s) => s.trim()).filter(Boolean);
  const behaviors = {};
  let behavior;
  for (const spec of v.behavior ?? []) {
    const eq = spec.lastIndexOf('=');
    const [model, name] = eq < 0 ? [null, spec] : [spec.slice(0, eq), spec.slice(eq + 1)];
    try {
      resolveBehavior(name);
    } catch (err) {
      fail(`--behavior: ${err.message}`);
    }
    if (model === null) behavior = name;
    else behaviors[model] = name;
  }
  const tags = v.tags ?? 'ok';
  if (!['ok', 'error', 'not-json', 'stall'].includes(tags)) fail(`--tags: expected ok, error, not-json or stall, got ${JSON.stringify(tags)}`);

  let fake;
  try {
    fake = await startFakeOllama({
      port: intOption(v, 'port', OLLAMA_PORT, { min: 0 }),
      models,
      tags,
      running: (v.running ?? '').split(',').map((s) => s.trim()).filter(Boolean),
      behavior,
      behaviors,
      lines: intOption(v, 'lines', 12, { min: 0 }),
      paceMs: intOption(v, 'pace-ms', 60, { min: 0 }),
      log: v.verbose ? (line) => process.stderr.write(`fake-ollama: ${line}\n`) : undefined,
    });
  } catch (err) {
    fail(err.message, 1);
  }
  // Ready to stop before saying it is ready: whoever reads the line may stop
  // it at once.
  stopOnSignals(() => fake.close());
  process.stdout.write(
    `fake-ollama: a stand-in for Ollama on ${fake.url} that streams a canned answer (models: ${models.length ? models.join(', ') : 'none'})\n`,
  );
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`fake-ollama: ${err.stack ?? err}\n`);
    process.exit(1);
  });
}
