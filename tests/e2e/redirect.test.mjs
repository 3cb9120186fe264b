// Redirects of the account service end to end: a token refresh that the
// service at https answers with a 307 to plain http on another port is
// refused by the real agent, which logs the refusal; the plain listener
// sees no connection, so the refresh token never crosses the network in
// the clear or reaches another server.
//
// The agent trusts the test CA that issued the service's certificate: on
// Linux through OpenSSL's SSL_CERT_FILE (the system client's default
// anchors), and through TW_CA_FILE, which the account client trusts as the
// broker's connection does.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { ROOT, START_MS, agentPath, fixture } from './harness.mjs';

const TLS_DATA = path.join(ROOT, 'tests/data/tls');

// An account service at https://localhost:<port> whose /token answers with
// a 307 to `location`; it records the bodies it received.
async function redirectingAccount(location) {
  const bodies = [];
  const sockets = new Set();
  const server = https.createServer(
    {
      key: fs.readFileSync(path.join(TLS_DATA, 'localhost.key')),
      cert: fs.readFileSync(path.join(TLS_DATA, 'localhost.pem')),
    },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        bodies.push({ method: req.method, path: req.url, body: Buffer.concat(chunks).toString('utf8') });
        if (req.url !== '/token') {
          res.writeHead(404, { 'Content-Length': 0 }).end();
          return;
        }
        res.writeHead(307, { Location: location, 'Content-Length': 0 }).end();
      });
    },
  );
  server.on('secureConnection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return { url: `https://localhost:${server.address().port}`, bodies, close };
}

// A plain listener that counts the connections it accepted.
async function countingListener() {
  const state = { connections: 0, received: '' };
  const sockets = new Set();
  const server = net.createServer((s) => {
    state.connections++;
    sockets.add(s);
    s.on('data', (d) => { state.received += d.toString('utf8'); });
    s.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = () => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return { state, port: server.address().port, close };
}

describe('redirects of the account service', () => {
  test('a 307 from https to plain http on another port is refused: the refresh token goes nowhere but the service, and the refusal is logged', async (t) => {
    const f = fixture(t);
    await f.ollama();
    const enrolling = await f.account({ start: { interval: 1 }, autoConfirmAfterPolls: 0 });
    const secret = path.join(f.tempDir(), 'tarnwick', 'secret.json');
    const store = { TW_SECRET_BACKEND: 'file', TW_SECRET_FILE: agentPath(secret), TW_AGENT_ID: 'agent-redirect-1' };
    const enroll = f.agent({ args: ['-enroll'], env: { ...store, TW_AUTH_URL: enrolling.url } });
    assert.equal((await enroll.waitExit({ timeoutMs: START_MS })).code, 0, enroll.tail());
    const refresh = enrolling.enrollment().refreshToken;

    const plain = await countingListener();
    t.after(() => plain.close());
    const plainUrl = `http://127.0.0.1:${plain.port}/token`;
    const account = await redirectingAccount(plainUrl);
    t.after(() => account.close());
    const broker = await f.broker();

    const ca = path.join(TLS_DATA, 'ca.pem');
    const agent = f.agent({
      env: {
        ...store,
        TW_AUTH_URL: account.url,
        TW_BROKER_URL: broker.url,
        TW_CA_FILE: agentPath(ca),
        SSL_CERT_FILE: ca,
      },
    });
    const refusal = `refused redirect (307) from ${account.url}/token to ${plainUrl}: it leaves https for plain http`;
    const line = await agent.waitLine((r) => r.text.includes(refusal), { timeoutMs: START_MS });
    t.diagnostic(line.text);
    assert.match(line.text, new RegExp(`^(tunnel closed|token refresh failed): .*POST "${account.url}/token": `));

    // The service itself got the refresh (each attempt once), nothing else did.
    assert.ok(account.bodies.length >= 1);
    for (const b of account.bodies) assert.deepEqual(b, { method: 'POST', path: '/token', body: JSON.stringify({ refresh_token: refresh }) });
    assert.equal(plain.state.connections, 0, `the plain listener was reached: ${plain.state.received}`);
    assert.equal(broker.connections.length, 0, 'no access token, no connection to the broker');
    agent.assertCleanOutput([refresh]);
  });
});
