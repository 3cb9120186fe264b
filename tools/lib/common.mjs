// Pieces shared by the dev broker and the fakes: loopback listening with a
// clear message when the port is taken, clean shutdown, bounded body reads,
// waits that fail with a description instead of hanging, and the command line.

import { randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';

// Every tool binds the loopback interface only: they are test peers and must
// never be reachable from the network.
export const HOST = '127.0.0.1';

// Starts `server` on HOST:port and resolves with the port actually bound
// (useful with port 0). A taken port fails at once with a sentence a person
// can act on, never a hang or a bare EADDRINUSE.
export function listenLocal(server, port, { inUseHint = '' } = {}) {
  return new Promise((resolve, reject) => {
    const onError = (err) => {
      server.removeListener('listening', onListening);
      if (err.code === 'EADDRINUSE') {
        const e = new Error(`${HOST}:${port} is in use${inUseHint ? ' — ' + inUseHint : ''}`);
        e.code = 'EADDRINUSE';
        reject(e);
      } else if (err.code === 'EACCES') {
        reject(new Error(`${HOST}:${port}: permission denied (${err.message})`));
      } else {
        reject(err);
      }
    };
    const onListening = () => {
      server.removeListener('error', onError);
      resolve(server.address().port);
    };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen({ port, host: HOST, exclusive: true });
  });
}

// Remembers the sockets of a server so that closing it never waits on a
// stalled or keep-alive connection.
export function trackSockets(server) {
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.once('close', () => sockets.delete(socket));
  });
  return sockets;
}

export function closeServer(server, sockets) {
  return new Promise((resolve) => {
    if (!server.listening) {
      for (const s of sockets) s.destroy();
      resolve();
      return;
    }
    server.close(() => resolve());
    for (const s of sockets) s.destroy();
  });
}

// Reads a request body completely. Bodies beyond `limit` are refused rather
// than buffered without bound.
export function readBody(req, limit = 64 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error(`request body larger than ${limit} bytes`));
        req.destroy();
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('request aborted by the client')));
  });
}

export function sendJSON(res, status, value, extraHeaders = {}) {
  const body = Buffer.from(JSON.stringify(value) + '\n');
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': body.length,
    ...extraHeaders,
  });
  res.end(body);
}

// A place where asynchronous events are announced, and where tests wait for a
// condition over the recorded state. A wait that runs out of time rejects with
// the caller's description, so a failing test says what never happened.
export class Waiters {
  #pending = new Set();
  #closedError = null;

  // Resolves with the first truthy value of `check()`, re-evaluated after
  // every notify().
  until(check, { timeoutMs = 5000, what = 'condition' } = {}) {
    let first;
    try {
      first = check();
    } catch (err) {
      return Promise.reject(err);
    }
    if (first) return Promise.resolve(first);
    if (this.#closedError) return Promise.reject(this.#closedError);
    return new Promise((resolve, reject) => {
      const entry = { check, resolve, reject, timer: null };
      entry.timer = setTimeout(() => {
        this.#pending.delete(entry);
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${typeof what === 'function' ? what() : what}`));
      }, timeoutMs);
      this.#pending.add(entry);
    });
  }

  notify() {
    for (const entry of [...this.#pending]) {
      let value;
      try {
        value = entry.check();
      } catch (err) {
        this.#settle(entry);
        entry.reject(err);
        continue;
      }
      if (value) {
        this.#settle(entry);
        entry.resolve(value);
      }
    }
  }

  // Fails every pending and later wait: used when the thing waited on is gone.
  close(err) {
    this.#closedError = err;
    for (const entry of [...this.#pending]) {
      this.#settle(entry);
      entry.reject(err);
    }
  }

  #settle(entry) {
    clearTimeout(entry.timer);
    this.#pending.delete(entry);
  }
}

export function delay(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve(true);
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// Parses the command line with node's own parser; a wrong option ends the
// program with the usage text and exit status 2.
export function parseCommandLine(options, usage) {
  let parsed;
  try {
    parsed = parseArgs({ options: { ...options, help: { type: 'boolean', short: 'h' } }, allowPositionals: false });
  } catch (err) {
    process.stderr.write(`${err.message}\n\n${usage}`);
    process.exit(2);
  }
  if (parsed.values.help) {
    process.stdout.write(usage);
    process.exit(0);
  }
  return parsed.values;
}

export function intOption(values, name, fallback, { min = -Infinity } = {}) {
  const text = values[name];
  if (text === undefined) return fallback;
  if (!/^-?\d+$/.test(text) || Number(text) < min) {
    process.stderr.write(`--${name}: expected an integer${min > -Infinity ? ` of at least ${min}` : ''}, got ${JSON.stringify(text)}\n`);
    process.exit(2);
  }
  return Number(text);
}

// Ends a command cleanly on Ctrl-C or a termination request: servers and
// sockets are closed before the process exits.
export function stopOnSignals(stop) {
  let stopping = false;
  const handler = async () => {
    if (stopping) process.exit(130);
    stopping = true;
    try {
      await stop();
    } finally {
      process.exit(0);
    }
  };
  process.on('SIGINT', handler);
  process.on('SIGTERM', handler);
}

export function randomHex(bytes) {
  return randomBytes(bytes).toString('hex');
}
