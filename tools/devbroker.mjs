#!/usr/bin/env node
// Local stand-in for the inference service's broker: accepts the agent's
// tunnel, checks every frame the agent sends, and lets a test or a person send
// requests through it. Library: startBroker(options); command: see usage().

import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';
import {
  HOST,
  Waiters,
  closeServer,
  intOption,
  listenLocal,
  parseCommandLine,
  randomHex,
  readBody,
  sendJSON,
  stopOnSignals,
  trackSockets,
} from './lib/common.mjs';
import { AGENT_FRAME_TYPES, answerText, checkFrameShape, checkHelloShape, checkWire, rawDelta } from './lib/frames.mjs';

export { answerText } from './lib/frames.mjs';

export const AGENT_PATH = '/agent';
export const TOKEN_REJECTED = 4401;
const DEFAULT_TIMEOUT_MS = 5000;

const DEFAULT_WELCOME = Object.freeze({
  t: 'welcome',
  heartbeat_ms: 20000,
  max_concurrency: 1,
  req_timeout_ms: 120000,
});

function describeMatch(match) {
  if (typeof match === 'function') return match.name ? `a frame matching ${match.name}` : 'a matching frame';
  return `frame ${JSON.stringify(match)}`;
}

function frameMatches(record, match) {
  if (typeof match === 'function') return match(record);
  const f = record.frame;
  if (!f) return false;
  return Object.entries(match).every(([k, v]) => f[k] === v);
}

// One request sent to the agent, and everything the agent answered about it.
export class BrokerRequest {
  constructor(conn, id, op, payloadText) {
    this.conn = conn;
    this.id = id;
    this.op = op;
    this.payloadText = payloadText;
    this.sentAt = Date.now();
    // How many "req" frames with this id are waiting for their final frame:
    // the agent answers each of them, even when ids repeat.
    this.expectedFinals = 1;
    this.chunks = [];
    this.finals = [];
  }

  get final() {
    return this.finals[0];
  }

  get finished() {
    return this.finals.length >= this.expectedFinals;
  }

  // Decoded deltas of the chunks, in arrival order.
  get deltas() {
    return this.chunks.map((r) => r.frame.delta);
  }

  // The answer's text (chat message contents or generate responses).
  get text() {
    return answerText(this.deltas);
  }

  // Resolves with this request once every final frame expected for its id has
  // arrived; rejects when the connection ends first or the time runs out.
  wait({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.conn.waiters.until(
      () => {
        if (this.finished) return this;
        if (this.conn.closeInfo) {
          throw new Error(`connection #${this.conn.index} closed (code ${this.conn.closeInfo.code}) before request ${JSON.stringify(this.id)} ended; ${this.chunks.length} chunk(s) received`);
        }
        return null;
      },
      { timeoutMs, what: () => `the final frame of request ${JSON.stringify(this.id)} (${this.chunks.length} chunk(s) so far)` },
    );
  }
}

// One WebSocket connection from an agent.
export class AgentConnection {
  constructor(broker, ws, req, index) {
    this.broker = broker;
    this.ws = ws;
    this.index = index;
    this.remote = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
    this.upgradeHeaders = req.headers;
    this.acceptedAt = Date.now();
    this.hello = null;
    this.helloRecord = null;
    // 'awaiting-hello' → 'checking' → 'welcomed' | 'rejected'
    this.state = 'awaiting-hello';
    this.welcomeText = null;
    this.session = null;
    this.frames = [];
    this.violations = [];
    this.requests = new Map();
    this.requestHistory = [];
    this.closeInfo = null;
    this.waiters = new Waiters();
    this.#nextId = 1;

    ws.on('message', (data, isBinary) => this.#onMessage(data, isBinary));
    ws.on('close', (code, reason) => {
      this.closeInfo = {
        code,
        reason: reason.toString(),
        by: this.#closing?.by ?? 'agent',
        at: Date.now(),
      };
      broker.log(`agent #${index} closed: code=${code}${this.closeInfo.reason ? ` reason=${JSON.stringify(this.closeInfo.reason)}` : ''} (${this.closeInfo.by})`);
      this.waiters.notify();
      broker.waiters.notify();
    });
    ws.on('error', (err) => broker.log(`agent #${index}: ${err.message}`));
  }

  #nextId;
  #closing = null;

  get open() {
    return this.closeInfo === null;
  }

  get welcomed() {
    return this.state === 'welcomed';
  }

  // The hello as the status page shows it: the token is a secret, so only its
  // length leaves the broker.
  get helloSummary() {
    if (!this.hello) return null;
    const { token, ...rest } = this.hello;
    return { ...rest, token_length: typeof token === 'string' ? token.length : null };
  }

  #violation(kind, message, record) {
    const v = { kind, message, connection: this.index, frameIndex: record ? record.index : null, at: Date.now() };
    this.violations.push(v);
    this.broker.log(`violation on agent #${this.index}: ${kind}: ${message}`);
  }

  #onMessage(data, isBinary) {
    const text = Buffer.isBuffer(data) ? data.toString('utf8') : Buffer.from(data).toString('utf8');
    const wire = checkWire(text, !isBinary);
    const record = {
      index: this.frames.length,
      at: Date.now(),
      mono: performance.now(),
      text: !isBinary,
      raw: text,
      frame: wire.object,
    };
    if (wire.object && wire.object.t === 'chunk') record.deltaRaw = rawDelta(wire.body);
    this.frames.push(record);
    this.broker.printFrame(this, record);

    if (this.state === 'awaiting-hello') {
      this.#onHello(record, wire).catch((err) => this.broker.log(`agent #${this.index}: answering the hello failed: ${err.message}`));
    } else {
      for (const p of wire.problems) this.#violation(p.kind, p.message, record);
      if (this.state === 'checking') {
        this.#violation('before_welcome', 'frame sent before the welcome', record);
      }
      if (wire.object) this.#onFrame(record, wire.object);
    }
    this.waiters.notify();
  }

  async #onHello(record, wire) {
    this.state = 'checking';
    this.helloRecord = record;
    for (const p of wire.problems) {
      // A JSON error quotes the text it choked on, and the hello holds the token.
      const message = p.message.startsWith('frame is not JSON') ? 'frame is not JSON (not shown: the hello carries the token)' : p.message;
      this.#violation(p.kind, message, record);
    }
    const hello = wire.object;
    if (!hello || hello.t !== 'hello' || hello.protocol !== 1) {
      const got = hello ? `t=${JSON.stringify(hello.t)} protocol=${JSON.stringify(hello.protocol)}` : 'no JSON object';
      this.#violation('bad_hello', `first frame is not a hello of protocol 1 (${got})`, record);
      this.state = 'rejected';
      this.close(1002, 'expected hello with protocol 1');
      return;
    }
    this.hello = hello;
    for (const problem of checkHelloShape(hello)) this.#violation('shape', problem, record);
    const b = this.broker;
    const models = hello.capabilities?.models;
    b.log(
      `hello from agent #${this.index}: agent_id=${hello.agent_id} agent_version=${hello.agent_version} gpu=${hello.capabilities?.gpu} ` +
        `models=${models === null ? 'null' : JSON.stringify(models)} token=<${typeof hello.token === 'string' ? hello.token.length : 0} chars>`,
    );

    let accepted = true;
    try {
      accepted = await b.tokenAccepted(hello.token, hello, this);
    } catch (err) {
      b.log(`token check failed: ${err.message}`);
      accepted = false;
    }
    if (!this.open) return;
    if (!accepted) {
      this.state = 'rejected';
      b.log(`agent #${this.index}: token rejected — closing with ${TOKEN_REJECTED}`);
      this.close(TOKEN_REJECTED, 'invalid token');
      b.waiters.notify();
      return;
    }

    const welcome = b.welcomeFor(hello, this);
    if (welcome === null) {
      b.log(`agent #${this.index}: no welcome sent (as configured)`);
    } else {
      this.welcomeText = welcome.text;
      this.session = welcome.session;
      this.ws.send(welcome.text);
      b.log(`welcome to agent #${this.index}: ${welcome.text.trim()}`);
    }
    this.state = 'welcomed';
    this.waiters.notify();
    b.waiters.notify();
  }

  #onFrame(record, frame) {
    if (!AGENT_FRAME_TYPES.has(frame.t)) {
      this.#violation('unexpected_type', `frame type ${JSON.stringify(frame.t)} is not one the agent sends after its hello`, record);
      return;
    }
    for (const problem of checkFrameShape(frame)) this.#violation('shape', problem, record);

    if (frame.t === 'ping') {
      if (this.broker.autoPong) this.sendRaw('{"t":"pong"}\n');
      return;
    }
    if (frame.t === 'pong') return;

    const id = frame.id;
    const request = typeof id === 'string' ? this.requests.get(id) : undefined;
    if (!request) {
      this.#violation('unknown_id', `${frame.t} frame for id ${JSON.stringify(id)}, which no request carried`, record);
      return;
    }
    if (frame.t === 'chunk') {
      if (request.finished) {
        this.#violation('after_final', `chunk for request ${JSON.stringify(id)} after its final frame`, record);
      }
      request.chunks.push(record);
      return;
    }
    if (request.finished) {
      this.#violation('second_final', `second final frame (${frame.t}) for request ${JSON.stringify(id)}`, record);
    }
    request.finals.push(record);
  }

  // Sends a text (or, with binary, a binary) message exactly as given.
  sendRaw(data, { binary = false } = {}) {
    if (this.ws.readyState !== this.ws.OPEN) throw new Error(`connection #${this.index} is not open`);
    this.ws.send(data, { binary });
  }

  send(frame) {
    this.sendRaw(JSON.stringify(frame) + '\n');
  }

  // Sends a "req" frame. The payload is an object, or a text sent byte for
  // byte as the raw JSON value of `payload` (to check that the agent forwards
  // it unchanged). Without a payload, one is built from model and prompt.
  request({ id, op = 'chat', stream = true, payload, model, prompt = 'Why is the sky blue?' } = {}) {
    if (id === undefined) id = `r${this.#nextId++}`;
    if (payload === undefined) {
      if (op === 'generate') payload = { model, prompt, stream };
      else if (op === 'embeddings') payload = { model, prompt };
      else payload = { model, messages: [{ role: 'user', content: prompt }], stream };
    }
    const payloadText = typeof payload === 'string' ? payload : JSON.stringify(payload);
    const request = this.track(id, op, payloadText);
    const head = JSON.stringify({ t: 'req', id, op, stream });
    this.sendRaw(`${head.slice(0, -1)},"payload":${payloadText}}\n`);
    return request;
  }

  // Expects an answer for `id` without sending anything: for a "req" frame
  // that a test writes itself with sendRaw. Answers about ids never tracked
  // are violations.
  track(id, op = null, payloadText = null) {
    let request = this.requests.get(id);
    if (request && !request.finished) {
      request.expectedFinals++;
    } else {
      if (request) this.requestHistory.push(request);
      request = new BrokerRequest(this, id, op, payloadText);
      this.requests.set(id, request);
    }
    return request;
  }

  cancel(id) {
    this.send({ t: 'cancel', id });
  }

  ping(id) {
    this.send(id === undefined ? { t: 'ping' } : { t: 'ping', id });
  }

  // Stops reading from the socket, so the agent's writes back up once the
  // kernel's buffers are full (several MiB on loopback).
  pauseReading() {
    this.ws.pause();
  }

  resumeReading() {
    this.ws.resume();
  }

  close(code = 1000, reason = '') {
    if (!this.open) return;
    this.#closing = { by: 'broker' };
    this.ws.close(code, reason);
  }

  // Ends the TCP connection without a closing handshake; with reset, the
  // agent sees a connection reset instead of an orderly end.
  drop({ reset = false } = {}) {
    if (!this.open) return;
    this.#closing = { by: 'drop' };
    const socket = this.ws._socket;
    if (reset && socket && typeof socket.resetAndDestroy === 'function') socket.resetAndDestroy();
    else this.ws.terminate();
  }

  // Resolves with the first recorded frame at or after index `from` that
  // matches: an object of member values ({ t: 'pong' }) or a predicate on
  // the frame record.
  waitFrame(match, { timeoutMs = DEFAULT_TIMEOUT_MS, from = 0 } = {}) {
    return this.waiters.until(
      () => {
        for (let i = from; i < this.frames.length; i++) if (frameMatches(this.frames[i], match)) return this.frames[i];
        if (this.closeInfo) throw new Error(`connection #${this.index} closed (code ${this.closeInfo.code}) without ${describeMatch(match)}`);
        return null;
      },
      { timeoutMs, what: () => `${describeMatch(match)} on connection #${this.index} (${this.frames.length} frame(s) so far)` },
    );
  }

  // Frames of one type, optionally from index `from` on.
  framesOf(t, from = 0) {
    return this.frames.slice(from).filter((r) => r.frame && r.frame.t === t);
  }

  waitWelcomed({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waiters.until(
      () => {
        if (this.state === 'welcomed') return this;
        if (this.closeInfo) throw new Error(`connection #${this.index} closed (code ${this.closeInfo.code}) before the welcome`);
        return null;
      },
      { timeoutMs, what: `the hello and welcome on connection #${this.index}` },
    );
  }

  waitClosed({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waiters.until(() => this.closeInfo, { timeoutMs, what: `connection #${this.index} to close` });
  }
}

export class Broker {
  constructor(options) {
    this.autoPong = options.autoPong ?? true;
    this.connections = [];
    this.waiters = new Waiters();
    this.#token = options.validateToken ?? options.token;
    this.#welcome = options.welcome === undefined ? {} : options.welcome;
    this.#log = typeof options.log === 'function' ? options.log : null;
    this.#printFrames = options.printFrames ?? false;
    this.#maxPayload = options.maxPayload ?? 64 * 1024 * 1024;
    // How far the Date header of the handshake answer is from this
    // machine's clock, in milliseconds: a broker whose clock disagrees.
    this.clockOffsetMs = options.clockOffsetMs ?? 0;
  }

  #token;
  #welcome;
  #log;
  #printFrames;
  #maxPayload;
  #server = null;
  #sockets = null;
  #wss = null;
  #connectionCursor = 0;
  #agentCursor = 0;

  async listen(port) {
    this.#server = http.createServer((req, res) => {
      res.writeHead(426, { 'Content-Type': 'text/plain', Date: this.#date() });
      res.end(`this is the dev broker: connect a WebSocket to ${AGENT_PATH}\n`);
    });
    this.#sockets = trackSockets(this.#server);
    this.#wss = new WebSocketServer({ noServer: true, maxPayload: this.#maxPayload, perMessageDeflate: false });
    // A broker behind a real front end dates its answers, the handshake's too.
    this.#wss.on('headers', (headers) => headers.push(`Date: ${this.#date()}`));
    this.#server.on('upgrade', (req, socket, head) => {
      const path = new URL(req.url, 'http://x').pathname;
      if (path !== AGENT_PATH) {
        socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        this.log(`refused a WebSocket upgrade at ${JSON.stringify(req.url)} (only ${AGENT_PATH} is served)`);
        return;
      }
      this.#wss.handleUpgrade(req, socket, head, (ws) => this.#accept(ws, req));
    });
    this.port = await listenLocal(this.#server, port, { inUseHint: 'another broker may be running; pick another port' });
    this.url = `ws://${HOST}:${this.port}${AGENT_PATH}`;
    return this;
  }

  #date() {
    return new Date(Date.now() + this.clockOffsetMs).toUTCString();
  }

  #accept(ws, req) {
    const conn = new AgentConnection(this, ws, req, this.connections.length + 1);
    this.connections.push(conn);
    this.log(`agent #${conn.index} connected from ${conn.remote}`);
    this.waiters.notify();
  }

  log(line) {
    if (this.#log) this.#log(line);
  }

  printFrame(conn, record) {
    if (!this.#printFrames || !this.#log) return;
    let shown;
    if (record === conn.helloRecord || conn.state === 'awaiting-hello') {
      // The hello holds the access token: never show it.
      shown = record.frame ? JSON.stringify({ ...record.frame, token: `<${String(record.frame.token ?? '').length} chars>` }) : `<unreadable hello, ${record.raw.length} chars>`;
    } else {
      shown = record.raw.replace(/\n$/, '');
    }
    if (shown.length > 300) shown = `${shown.slice(0, 300)}… (${record.raw.length} chars)`;
    this.#log(`#${conn.index} <- ${record.text ? '' : '[binary] '}${shown}`);
  }

  // The expected access token: a text, a function (token, hello, connection)
  // returning true to accept (may be async), or undefined to accept any.
  setToken(tokenOrValidator) {
    this.#token = tokenOrValidator;
  }

  // The welcome for later connections: an object of members (merged over the
  // defaults; a member set to undefined is left out), a text sent as it is
  // (e.g. something undecodable), null for no welcome at all, or a function
  // (hello, connection) returning one of these.
  setWelcome(welcome) {
    this.#welcome = welcome;
  }

  async tokenAccepted(token, hello, conn) {
    const expected = this.#token;
    if (expected === undefined || expected === null) return true;
    if (typeof expected === 'function') return Boolean(await expected(token, hello, conn));
    return token === expected;
  }

  welcomeFor(hello, conn) {
    let w = this.#welcome;
    if (typeof w === 'function') w = w(hello, conn);
    if (w === null) return null;
    if (typeof w === 'string') return { text: w, session: null };
    const session = `dev-${conn.index}-${randomHex(4)}`;
    const members = { ...DEFAULT_WELCOME, session, ...w };
    // Members in the order the protocol lists them, then any extras.
    const ordered = {};
    for (const key of ['t', 'session', 'heartbeat_ms', 'max_concurrency', 'req_timeout_ms']) {
      if (members[key] !== undefined) ordered[key] = members[key];
    }
    for (const [k, v] of Object.entries(members)) if (!(k in ordered) && v !== undefined) ordered[k] = v;
    return { text: JSON.stringify(ordered) + '\n', session: ordered.session ?? null };
  }

  // The most recent connection that got its welcome and is still open.
  get agent() {
    for (let i = this.connections.length - 1; i >= 0; i--) {
      const c = this.connections[i];
      if (c.welcomed && c.open) return c;
    }
    return null;
  }

  get openAgents() {
    return this.connections.filter((c) => c.welcomed && c.open);
  }

  // Every violation seen on any connection.
  get violations() {
    return this.connections.flatMap((c) => c.violations);
  }

  // Resolves with the next accepted connection not yet handed out by this
  // method (whatever happens to its hello).
  nextConnection({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waiters.until(
      () => {
        if (this.#connectionCursor < this.connections.length) return this.connections[this.#connectionCursor++];
        return null;
      },
      { timeoutMs, what: 'an agent to connect' },
    );
  }

  // Resolves with the next connection that got its welcome (or was accepted
  // without one), skipping connections rejected or closed on the way.
  waitForAgent({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waiters.until(
      () => {
        while (this.#agentCursor < this.connections.length) {
          const c = this.connections[this.#agentCursor];
          if (c.state === 'awaiting-hello' || c.state === 'checking') {
            if (c.open) return null;
            this.#agentCursor++;
            continue;
          }
          this.#agentCursor++;
          if (c.welcomed) return c;
        }
        return null;
      },
      { timeoutMs, what: () => `an agent to connect and be welcomed (${this.connections.length} connection(s) so far)` },
    );
  }

  async close() {
    const err = new Error('broker closed');
    this.waiters.close(err);
    for (const c of this.connections) {
      c.drop();
      c.waiters.close(err);
    }
    if (this.#wss) this.#wss.close();
    if (this.#server) await closeServer(this.#server, this.#sockets);
  }
}

// Starts a broker on 127.0.0.1. Options:
//   port             0 (default) picks a free port
//   token            expected access token (text) or validator (token, hello, conn) => bool
//   validateToken    same as a function token
//   welcome          see Broker.setWelcome
//   autoPong         answer "ping" with "pong" (default true)
//   log              function receiving one line per event (default: silent)
//   printFrames      also log every frame received (token redacted)
//   maxPayload       largest message accepted from the agent (default 64 MiB)
export async function startBroker(options = {}) {
  const broker = new Broker(options);
  await broker.listen(options.port ?? 0);
  return broker;
}

// ---------------------------------------------------------------------------
// The local front: lets a person (curl) send requests through the agent.

const FRONT_OPS = new Set(['chat', 'generate', 'embeddings']);

function buildPayload(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('body must be a JSON object');
  const op = body.op ?? 'chat';
  if (!FRONT_OPS.has(op)) throw new Error(`op must be one of chat, generate, embeddings (got ${JSON.stringify(op)})`);
  if (typeof body.model !== 'string' || body.model === '') throw new Error('model must be a non-empty text');
  const hasPrompt = typeof body.prompt === 'string';
  const hasMessages = Array.isArray(body.messages);
  if (body.prompt !== undefined && !hasPrompt) throw new Error('prompt must be a text');
  if (body.messages !== undefined && !hasMessages) throw new Error('messages must be a list');
  if (hasMessages && !body.messages.every((m) => m && typeof m.role === 'string' && typeof m.content === 'string')) {
    throw new Error('each message must be an object with role and content texts');
  }
  if (op === 'chat') {
    if (!hasPrompt && !hasMessages) throw new Error('chat needs prompt or messages');
    return { op, payload: { model: body.model, messages: hasMessages ? body.messages : [{ role: 'user', content: body.prompt }], stream: true } };
  }
  if (!hasPrompt) throw new Error(`${op} needs prompt`);
  if (op === 'generate') return { op, payload: { model: body.model, prompt: body.prompt, stream: true } };
  return { op, payload: { model: body.model, prompt: body.prompt } };
}

// Starts the front on 127.0.0.1:port:
//   POST /chat   {model, prompt | messages, op?} → NDJSON: one line per chunk
//                delta, then the end or err frame
//   GET /status  the connected agents, their hellos without the token
export async function startFront(broker, { port = 0 } = {}) {
  const server = http.createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    try {
      if (path === '/status' && req.method === 'GET') {
        sendJSON(res, 200, {
          broker: broker.url,
          agents: broker.openAgents.map((c) => ({
            connection: c.index,
            remote: c.remote,
            connected_at: new Date(c.acceptedAt).toISOString(),
            session: c.session,
            hello: c.helloSummary,
            in_flight: [...c.requests.values()].filter((r) => !r.finished).map((r) => r.id),
            violations: c.violations.length,
          })),
        });
        return;
      }
      if (path === '/chat' && req.method === 'POST') {
        await frontChat(broker, req, res);
        return;
      }
      if (path === '/status' || path === '/chat') {
        sendJSON(res, 405, { error: `${req.method} not allowed on ${path}` });
        return;
      }
      sendJSON(res, 404, { error: 'not found: use POST /chat or GET /status' });
    } catch (err) {
      if (!res.headersSent) sendJSON(res, 500, { error: err.message });
      else res.destroy();
    }
  });
  const sockets = trackSockets(server);
  const boundPort = await listenLocal(server, port, { inUseHint: 'pick another port for the front' });
  return {
    port: boundPort,
    url: `http://${HOST}:${boundPort}`,
    close: () => closeServer(server, sockets),
  };
}

async function frontChat(broker, req, res) {
  let parsed;
  try {
    const bytes = await readBody(req, 8 * 1024 * 1024);
    let body;
    try {
      body = JSON.parse(bytes.toString('utf8'));
    } catch (err) {
      throw new Error(`body is not JSON: ${err.message}`);
    }
    parsed = buildPayload(body);
  } catch (err) {
    sendJSON(res, 400, { error: err.message });
    return;
  }
  const conn = broker.agent;
  if (!conn) {
    sendJSON(res, 503, { error: 'no agent connected' });
    return;
  }
  const request = conn.request({ op: parsed.op, payload: parsed.payload });
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
  let sent = 0;
  let finished = false;
  // A client that hangs up stops the work on the GPU too.
  res.on('close', () => {
    if (!finished && conn.open) {
      try {
        conn.cancel(request.id);
      } catch {
        // the connection went away meanwhile
      }
    }
  });
  const flush = () => {
    while (sent < request.chunks.length) res.write(JSON.stringify(request.chunks[sent++].frame.delta) + '\n');
    if (request.final) return true;
    if (!conn.open) return true;
    return null;
  };
  try {
    await conn.waiters.until(flush, { timeoutMs: 24 * 3600 * 1000, what: 'the answer' });
  } catch {
    // broker shut down
  }
  flush();
  finished = true;
  if (request.final) res.end(request.final.raw.endsWith('\n') ? request.final.raw : request.final.raw + '\n');
  else res.end(JSON.stringify({ error: `agent connection closed before request ${request.id} ended` }) + '\n');
}

// ---------------------------------------------------------------------------
// Command line.

function usage() {
  return `usage: node tools/devbroker.mjs [options]

A local broker for the agent: accepts its tunnel at ws://127.0.0.1:PORT/agent,
welcomes it, answers its pings and checks every frame it sends.

  --port N             agent port on 127.0.0.1 (default 8765; 0 = any free port)
  --front-port N       HTTP front port (default 8766; 0 = any free port)
  --no-front           do not start the HTTP front
  --token T            expected access token; any other is closed with 4401
  --session S          welcome session (default dev-<n>-<random>)
  --heartbeat-ms N     welcome heartbeat_ms (default 20000)
  --max-concurrency N  welcome max_concurrency (default 1)
  --req-timeout-ms N   welcome req_timeout_ms (default 120000)
  --omit LIST          welcome members to leave out, comma-separated
  --welcome MODE       normal (default), none (never answer the hello) or
                       undecodable (answer with a text that is not JSON)
  --clock-offset S     date the handshake answer S seconds from now (negative:
                       in the past), as a broker whose clock is off
  --frames             print every frame received (the token is never shown)
  --once-chat PROMPT   wait for an agent, send one chat request, print the
                       answer and the usage counts, and exit
  --model M            model for --once-chat (default: the agent's first model)
  --op OP              chat (default) or generate, for --once-chat
  --timeout S          seconds --once-chat waits for the agent, and then for
                       the answer (default 60)

Front (curl):
  curl -N -d '{"model":"llama3.2:3b","prompt":"hi"}' http://127.0.0.1:8766/chat
  curl http://127.0.0.1:8766/status
`;
}

const WELCOME_MEMBERS = ['session', 'heartbeat_ms', 'max_concurrency', 'req_timeout_ms'];

async function main() {
  const v = parseCommandLine(
    {
      port: { type: 'string' },
      'front-port': { type: 'string' },
      'no-front': { type: 'boolean' },
      token: { type: 'string' },
      session: { type: 'string' },
      'heartbeat-ms': { type: 'string' },
      'max-concurrency': { type: 'string' },
      'req-timeout-ms': { type: 'string' },
      omit: { type: 'string' },
      welcome: { type: 'string' },
      frames: { type: 'boolean' },
      'once-chat': { type: 'string' },
      model: { type: 'string' },
      op: { type: 'string' },
      timeout: { type: 'string' },
      'clock-offset': { type: 'string' },
    },
    usage(),
  );
  const fail = (message, status = 2) => {
    process.stderr.write(`devbroker: ${message}\n`);
    process.exit(status);
  };

  let welcome = {};
  if (v.session !== undefined) welcome.session = v.session;
  const hb = intOption(v, 'heartbeat-ms', undefined);
  if (hb !== undefined) welcome.heartbeat_ms = hb;
  const mc = intOption(v, 'max-concurrency', undefined);
  if (mc !== undefined) welcome.max_concurrency = mc;
  const rt = intOption(v, 'req-timeout-ms', undefined);
  if (rt !== undefined) welcome.req_timeout_ms = rt;
  for (const name of (v.omit ?? '').split(',').filter(Boolean)) {
    if (!WELCOME_MEMBERS.includes(name)) fail(`--omit: unknown welcome member ${JSON.stringify(name)} (one of ${WELCOME_MEMBERS.join(', ')})`);
    welcome[name] = undefined;
  }
  const mode = v.welcome ?? 'normal';
  if (mode === 'none') welcome = null;
  else if (mode === 'undecodable') welcome = 'this is not a welcome\n';
  else if (mode !== 'normal') fail(`--welcome: expected normal, none or undecodable, got ${JSON.stringify(mode)}`);

  const once = v['once-chat'];
  const op = v.op ?? 'chat';
  if (op !== 'chat' && op !== 'generate') fail(`--op: expected chat or generate, got ${JSON.stringify(op)}`);
  const timeoutMs = intOption(v, 'timeout', 60, { min: 1 }) * 1000;
  const log = (line) => process.stderr.write(`devbroker: ${line}\n`);

  // Whoever reads the first line may stop the broker at once, so the signal
  // handlers come first and close whatever has been started by then.
  let broker = null;
  let front = null;
  stopOnSignals(async () => {
    if (front) await front.close();
    if (broker) await broker.close();
  });
  try {
    broker = await startBroker({
      port: intOption(v, 'port', 8765, { min: 0 }),
      token: v.token,
      welcome,
      clockOffsetMs: intOption(v, 'clock-offset', 0) * 1000,
      log,
      printFrames: v.frames ?? false,
    });
  } catch (err) {
    fail(err.message, 1);
  }
  log(`listening for agents on ${broker.url}${v.token !== undefined ? ` (expecting a token of ${v.token.length} chars)` : ''}`);

  if (once !== undefined) {
    const code = await onceChat(broker, { prompt: once, model: v.model, op, timeoutMs, log });
    await broker.close();
    process.exit(code);
  }

  if (!v['no-front']) {
    try {
      front = await startFront(broker, { port: intOption(v, 'front-port', 8766, { min: 0 }) });
    } catch (err) {
      await broker.close();
      fail(err.message, 1);
    }
    log(`front on ${front.url} — POST /chat, GET /status`);
  }
}

async function onceChat(broker, { prompt, model, op, timeoutMs, log }) {
  let conn;
  try {
    conn = await broker.waitForAgent({ timeoutMs });
  } catch {
    log(`no agent connected and welcomed within ${timeoutMs / 1000} s`);
    return 1;
  }
  if (model === undefined) {
    model = conn.hello?.capabilities?.models?.[0];
    if (!model) {
      log('the agent advertises no models; pass --model');
      return 1;
    }
  }
  log(`sending a ${op} request for ${model}`);
  const request = conn.request({ op, model, prompt, stream: true });
  let printed = 0;
  const deadline = Date.now() + timeoutMs;
  const print = () => {
    while (printed < request.chunks.length) {
      const piece = answerText([request.chunks[printed++].frame.delta]);
      if (piece) process.stdout.write(piece);
    }
    return request.final || !conn.open ? true : null;
  };
  try {
    await conn.waiters.until(print, { timeoutMs: Math.max(1, deadline - Date.now()), what: 'the answer' });
  } catch {
    // reported below
  }
  print();
  const final = request.final?.frame;
  if (!final) {
    process.stdout.write('\n');
    if (!conn.open) log(`the agent connection closed (code ${conn.closeInfo.code}) before the answer ended`);
    else log(`no final frame within ${timeoutMs / 1000} s (${request.chunks.length} chunk(s) received)`);
    return 1;
  }
  process.stdout.write('\n');
  if (final.t === 'err') {
    log(`request failed: ${final.code}: ${final.message}`);
    return 1;
  }
  const u = final.usage ?? {};
  process.stdout.write(
    `usage: prompt_tokens=${u.prompt_tokens} eval_tokens=${u.eval_tokens} total_duration_ns=${u.total_duration_ns} eval_duration_ns=${u.eval_duration_ns}\n`,
  );
  if (conn.violations.length) {
    log(`${conn.violations.length} protocol violation(s) seen`);
    return 1;
  }
  return 0;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`devbroker: ${err.stack ?? err}\n`);
    process.exit(1);
  });
}
