#!/usr/bin/env node
// A stand-in for the account service: device-code enrollment and the
// exchange of refresh tokens for access tokens. It is strict about what it
// accepts (POST, Content-Type application/json, a body of exactly one text
// member), records every request with its time, and can answer anything on
// demand. Library: startFakeAccount(options); command: see usage().

import http from 'node:http';
import { pathToFileURL } from 'node:url';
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

// The one member each call's body must consist of.
const BODY_MEMBER = Object.freeze({
  '/enroll/start': 'agent_id',
  '/enroll/poll': 'device_code',
  '/token': 'refresh_token',
});

const USER_CODE_LETTERS = 'BCDFGHJKLMNPQRSTVWXZ';

function newUserCode() {
  let code = '';
  for (let i = 0; i < 8; i++) code += USER_CODE_LETTERS[Math.floor(Math.random() * USER_CODE_LETTERS.length)];
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

function normaliseUserCode(code) {
  return String(code).trim().toUpperCase();
}

export class FakeAccount {
  constructor(options) {
    // Members of the start answer over the generated ones; a member set to
    // undefined is left out of the answer.
    this.startResponse = options.start ?? {};
    // Polls answered 202 before the code confirms itself; null: only confirm()
    // or POST /confirm confirms.
    this.autoConfirmAfterPolls = options.autoConfirmAfterPolls ?? null;
    // Members of the confirmed poll answer; { refresh_token: undefined } leaves
    // the token out.
    this.pollResponse = options.poll ?? {};
    // Members of a successful /token answer over the generated ones.
    this.tokenResponse = options.token ?? {};
    this.accessExpiresIn = options.accessExpiresIn ?? 3600;
    // Hand out a new refresh token with every exchange (the old one stops
    // working when revokeOnRotate is true).
    this.rotate = options.rotate ?? false;
    this.revokeOnRotate = options.revokeOnRotate ?? true;
    this.refreshTokens = new Set(options.refreshTokens ?? []);
    this.enrollments = new Map();
    this.accessTokens = new Map();
    this.requests = [];
    this.waiters = new Waiters();
    this.#log = typeof options.log === 'function' ? options.log : null;
    this.#scripts = new Map();
    // How far the Date header of every answer is from this machine's clock,
    // in milliseconds: a service whose clock disagrees with the agent's.
    this.clockOffsetMs = options.clockOffsetMs ?? 0;
  }

  #log;
  #scripts;
  #server = null;
  #sockets = null;
  #stop = new AbortController();
  #counter = 0;

  async listen(port) {
    this.#server = http.createServer((req, res) => {
      if (this.clockOffsetMs) res.setHeader('Date', new Date(Date.now() + this.clockOffsetMs).toUTCString());
      this.#handle(req, res).catch((err) => {
        this.#log?.(`error answering ${req.method} ${req.url}: ${err.message}`);
        if (!res.headersSent) sendJSON(res, 500, { error: 'server_error', error_description: err.message });
        else res.destroy();
      });
    });
    this.#sockets = trackSockets(this.#server);
    this.port = await listenLocal(this.#server, port, { inUseHint: 'another account service stand-in may be running; pick another port' });
    this.url = `http://${HOST}:${this.port}`;
    return this;
  }

  // Answers the next `times` calls of a path ('/enroll/start', '/enroll/poll',
  // '/token') with `response` instead of the normal answer, after the request
  // passed the checks. A response is { status, body } (body an object, or a
  // text sent as it is), { stall: true } (never answers) or { drop: true }
  // (closes the connection without an answer).
  script(path, response, { times = 1 } = {}) {
    if (!(path in BODY_MEMBER)) throw new Error(`unknown path ${JSON.stringify(path)}`);
    if (!this.#scripts.has(path)) this.#scripts.set(path, []);
    this.#scripts.get(path).push({ response, left: times });
  }

  clearScripts() {
    this.#scripts.clear();
  }

  #takeScript(path) {
    const queue = this.#scripts.get(path);
    if (!queue || queue.length === 0) return null;
    const entry = queue[0];
    entry.left--;
    if (entry.left <= 0) queue.shift();
    return entry.response;
  }

  // The enrollment with this user code, or the latest one.
  enrollment(userCode) {
    if (userCode === undefined) return [...this.enrollments.values()].at(-1) ?? null;
    const code = normaliseUserCode(userCode);
    for (const e of this.enrollments.values()) if (e.userCode === code) return e;
    return null;
  }

  // Confirms an enrollment (the latest when no user code is given), as the
  // user would in the browser. Returns false when there is none to confirm.
  confirm(userCode) {
    const e = this.enrollment(userCode);
    if (!e || e.state !== 'pending') return false;
    e.state = 'confirmed';
    e.confirmedAt = Date.now();
    this.#log?.(`enrollment ${e.userCode} confirmed`);
    this.waiters.notify();
    return true;
  }

  // Makes polls of an enrollment answer 400 expired_token from now on.
  expire(userCode) {
    const e = this.enrollment(userCode);
    if (!e) return false;
    e.state = 'expired';
    return true;
  }

  // Whether an access token was issued here and is still valid: suits the
  // dev broker's token check.
  isAccessTokenValid(token) {
    const t = this.accessTokens.get(token);
    return Boolean(t && !t.revoked && Date.now() < t.expiresAt);
  }

  revokeAccessTokens() {
    for (const t of this.accessTokens.values()) t.revoked = true;
  }

  revokeRefreshToken(token) {
    this.refreshTokens.delete(token);
  }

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

  async close() {
    this.#stop.abort();
    this.waiters.close(new Error('fake account service closed'));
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
      status: null,
      response: null,
    };
    const answer = (status, value) => {
      record.status = status;
      record.response = value;
      if (typeof value === 'string') {
        res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(value) });
        res.end(value);
      } else {
        sendJSON(res, status, value);
      }
      this.waiters.notify();
    };
    try {
      record.body = await readBody(req, 1024 * 1024);
    } catch (err) {
      record.body = Buffer.alloc(0);
      this.requests.push(record);
      if (!res.destroyed) answer(413, { error: 'invalid_request', error_description: err.message });
      return;
    }
    record.text = record.body.toString('utf8');
    try {
      record.json = JSON.parse(record.text);
    } catch {
      record.json = undefined;
    }
    this.requests.push(record);
    this.waiters.notify();

    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/confirm' && req.method === 'POST') {
      const code = record.json?.user_code;
      if (typeof code !== 'string') {
        answer(400, { error: 'body must be {"user_code": "..."}' });
        return;
      }
      if (this.confirm(code)) answer(200, { confirmed: true });
      else answer(404, { error: `no pending enrollment with user code ${JSON.stringify(code)}` });
      return;
    }
    if (path === '/device' && req.method === 'GET') {
      record.status = 200;
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(DEVICE_PAGE);
      return;
    }

    const member = BODY_MEMBER[path];
    if (!member) {
      answer(404, { error: 'not_found', error_description: `no such endpoint: ${path}` });
      return;
    }
    if (req.method !== 'POST') {
      answer(405, { error: 'method_not_allowed', error_description: `${path} takes POST, not ${req.method}` });
      return;
    }
    const type = req.headers['content-type'];
    if (type === undefined || type.trim().toLowerCase() !== 'application/json') {
      answer(415, { error: 'invalid_request', error_description: `Content-Type must be application/json, got ${type === undefined ? 'none' : JSON.stringify(type)}` });
      return;
    }
    const body = record.json;
    const shapeOk = body !== null && typeof body === 'object' && !Array.isArray(body) && Object.keys(body).length === 1 && typeof body[member] === 'string';
    if (!shapeOk) {
      answer(400, { error: 'invalid_request', error_description: `body must be a JSON object with exactly one text member "${member}", got ${record.text.slice(0, 200)}` });
      return;
    }

    const scripted = this.#takeScript(path);
    if (scripted) {
      this.#log?.(`${path}: scripted answer ${JSON.stringify(scripted).slice(0, 120)}`);
      if (scripted.stall) {
        await new Promise((resolve) => {
          res.on('close', resolve);
          this.#stop.signal.addEventListener('abort', resolve, { once: true });
        });
        return;
      }
      if (scripted.drop) {
        record.status = 0;
        req.socket.destroy();
        this.waiters.notify();
        return;
      }
      answer(scripted.status ?? 200, scripted.body ?? {});
      return;
    }

    if (path === '/enroll/start') this.#start(body.agent_id, answer);
    else if (path === '/enroll/poll') this.#poll(body.device_code, answer);
    else this.#token(body.refresh_token, answer);
  }

  #start(agentId, answer) {
    const n = ++this.#counter;
    const generated = {
      device_code: `dc-${n}-${randomHex(12)}`,
      user_code: newUserCode(),
      verification_uri: `${this.url}/device`,
      interval: 1,
      expires_in: 900,
    };
    const members = { ...generated, ...this.startResponse };
    const expiresIn = Number.isInteger(members.expires_in) && members.expires_in > 0 ? members.expires_in : 900;
    const e = {
      agentId,
      deviceCode: members.device_code ?? generated.device_code,
      userCode: normaliseUserCode(members.user_code ?? generated.user_code),
      startedAt: Date.now(),
      expiresAt: Date.now() + expiresIn * 1000,
      state: 'pending',
      polls: 0,
      refreshToken: null,
    };
    this.enrollments.set(e.deviceCode, e);
    this.#log?.(`enrollment started for agent ${agentId}: user code ${e.userCode} (confirm with POST ${this.url}/confirm)`);
    answer(200, members);
  }

  #poll(deviceCode, answer) {
    const e = this.enrollments.get(deviceCode);
    if (!e) {
      answer(400, { error: 'invalid_grant', error_description: 'unknown device code' });
      return;
    }
    e.polls++;
    if (e.state === 'pending' && Date.now() >= e.expiresAt) e.state = 'expired';
    if (e.state === 'expired') {
      answer(400, { error: 'expired_token', error_description: 'the code has expired' });
      return;
    }
    if (e.state === 'used') {
      answer(400, { error: 'invalid_grant', error_description: 'the code was already used' });
      return;
    }
    if (e.state === 'pending' && this.autoConfirmAfterPolls !== null && e.polls > this.autoConfirmAfterPolls) this.confirm(e.userCode);
    if (e.state === 'pending') {
      answer(202, { error: 'authorization_pending' });
      return;
    }
    const generated = `rt-${randomHex(16)}`;
    const members = { refresh_token: generated, ...this.pollResponse };
    if (typeof members.refresh_token === 'string') this.refreshTokens.add(members.refresh_token);
    e.state = 'used';
    e.refreshToken = members.refresh_token ?? null;
    this.#log?.(`enrollment ${e.userCode} complete: refresh token handed out (${typeof members.refresh_token === 'string' ? members.refresh_token.length : 0} chars)`);
    answer(200, members);
  }

  #token(refreshToken, answer) {
    if (!this.refreshTokens.has(refreshToken)) {
      answer(401, { error: 'invalid_grant', error_description: 'unknown or revoked refresh token' });
      return;
    }
    const accessToken = `at-${++this.#counter}-${randomHex(16)}`;
    const members = { access_token: accessToken, token_type: 'Bearer', expires_in: this.accessExpiresIn };
    if (this.rotate) members.refresh_token = `rt-${randomHex(16)}`;
    Object.assign(members, this.tokenResponse);
    if (typeof members.refresh_token === 'string' && members.refresh_token !== '' && members.refresh_token !== refreshToken) {
      this.refreshTokens.add(members.refresh_token);
      if (this.revokeOnRotate) this.refreshTokens.delete(refreshToken);
    }
    // How long the token really works here, whatever the answer claims: the
    // answer may be configured to leave expires_in out.
    if (typeof members.access_token === 'string' && members.access_token !== '') {
      this.accessTokens.set(members.access_token, { issuedAt: Date.now(), expiresAt: Date.now() + this.accessExpiresIn * 1000, revoked: false });
    }
    this.#log?.(`access token issued (expires_in=${members.expires_in}${members.refresh_token ? ', refresh token rotated' : ''})`);
    answer(200, members);
  }
}

const DEVICE_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Link a device</title></head>
<body style="font-family: sans-serif; max-width: 30em; margin: 4em auto">
<h1>Link a device</h1>
<p>Enter the code the agent shows.</p>
<form id="f"><input id="c" autofocus placeholder="ABCD-EFGH"> <button>Confirm</button></form>
<p id="r"></p>
<script>
document.getElementById('f').onsubmit = async (e) => {
  e.preventDefault();
  const r = await fetch('/confirm', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user_code: document.getElementById('c').value }) });
  document.getElementById('r').textContent = r.ok ? 'Device linked: the agent will finish on its next poll.' : (await r.json()).error;
};
</script>
</body></html>
`;

// Starts the stand-in on 127.0.0.1. Options:
//   port                   0 (default) picks a free port
//   start                  members of the /enroll/start answer over the
//                          generated ones (undefined leaves one out)
//   autoConfirmAfterPolls  confirm a code by itself after this many 202s
//   poll                   members of the confirmed poll answer
//   token                  members of a successful /token answer
//   accessExpiresIn        expires_in of access tokens (default 3600)
//   rotate, revokeOnRotate rotation of refresh tokens at /token
//   refreshTokens          refresh tokens accepted from the start
//   clockOffsetMs          the answers' Date header this far from now
//   log                    function receiving one line per event
export async function startFakeAccount(options = {}) {
  const fake = new FakeAccount(options);
  await fake.listen(options.port ?? 0);
  return fake;
}

function usage() {
  return `usage: node tools/fake-account.mjs [options]

A stand-in for the account service: POST /enroll/start, /enroll/poll, /token.
Confirm a code with POST /confirm {"user_code": "..."} or in a browser at /device.

  --port N                  port on 127.0.0.1 (default 8767; 0 = any free port)
  --auto-confirm-after N    confirm codes by themselves after N polls
  --interval N              interval of the start answer (default 1)
  --expires-in N            expires_in of the start answer (default 900)
  --access-expires-in N     expires_in of access tokens (default 3600)
  --rotate                  hand out a new refresh token with every exchange
  --refresh-token T         accept this refresh token from the start (repeatable)
`;
}

async function main() {
  const v = parseCommandLine(
    {
      port: { type: 'string' },
      'auto-confirm-after': { type: 'string' },
      interval: { type: 'string' },
      'expires-in': { type: 'string' },
      'access-expires-in': { type: 'string' },
      rotate: { type: 'boolean' },
      'refresh-token': { type: 'string', multiple: true },
    },
    usage(),
  );
  const log = (line) => process.stderr.write(`fake-account: ${line}\n`);
  const start = {};
  const interval = intOption(v, 'interval', undefined);
  if (interval !== undefined) start.interval = interval;
  const expiresIn = intOption(v, 'expires-in', undefined);
  if (expiresIn !== undefined) start.expires_in = expiresIn;
  let fake;
  try {
    fake = await startFakeAccount({
      port: intOption(v, 'port', 8767, { min: 0 }),
      start,
      autoConfirmAfterPolls: intOption(v, 'auto-confirm-after', null, { min: 0 }),
      accessExpiresIn: intOption(v, 'access-expires-in', 3600),
      rotate: v.rotate ?? false,
      refreshTokens: v['refresh-token'] ?? [],
      log,
    });
  } catch (err) {
    process.stderr.write(`fake-account: ${err.message}\n`);
    process.exit(1);
  }
  // Ready to stop before saying it is ready: whoever reads the line may stop
  // it at once.
  stopOnSignals(() => fake.close());
  process.stdout.write(`fake-account: a stand-in for the account service on ${fake.url} (confirm codes at ${fake.url}/device)\n`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`fake-account: ${err.stack ?? err}\n`);
    process.exit(1);
  });
}
