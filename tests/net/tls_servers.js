// Serves the TLS endpoints the Windows transport tests need (MinGW has no
// OpenSSL to build a server into them), runs the test command given on the
// command line with the servers' ports in its environment, and exits with
// the command's status.
//
//   node tls_servers.js <command> [args...]
//
// Each server answers any HTTPS request with a JSON echo of it and echoes
// WebSocket messages. Every request body that reached any of them can be
// read back over plain HTTP from the control port (GET /bodies), so a test
// can show that a refused server never saw the body.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const dataDir = process.env.TW_TEST_DATA || path.join(here, '..', 'data');
const tlsFile = (name) => fs.readFileSync(path.join(dataDir, 'tls', name));
const bodies = [];

function start(leaf, tlsOptions) {
  const server = https.createServer(
    { key: tlsFile(`${leaf}.key`), cert: tlsFile(`${leaf}.pem`), ...tlsOptions },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString();
        if (body) bodies.push(body);
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ method: req.method, target: req.url, body }) + '\n');
      });
    });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  const [command, ...args] = process.argv.slice(2);
  if (!command) {
    console.error('usage: node tls_servers.js <command> [args...]');
    process.exit(2);
  }
  const servers = {
    TW_TEST_TLS12_PORT: await start('localhost', { maxVersion: 'TLSv1.2' }),
    TW_TEST_TLS13_PORT: await start('localhost', { minVersion: 'TLSv1.3' }),
    TW_TEST_TLS_OTHER_NAME_PORT: await start('other', { maxVersion: 'TLSv1.2' }),
  };
  const control = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(bodies));
  });
  await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));

  const env = { ...process.env, TW_TEST_TLS_CONTROL_PORT: String(control.address().port) };
  for (const [name, server] of Object.entries(servers)) env[name] = String(server.address().port);
  const child = spawn(command, args, { stdio: 'inherit', env });
  const stop = (code) => {
    for (const server of [control, ...Object.values(servers)]) server.close();
    process.exit(code);
  };
  child.on('error', (err) => {
    console.error(`tls_servers: cannot run ${command}: ${err.message}`);
    stop(1);
  });
  child.on('exit', (code, signal) => stop(signal ? 1 : code));
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
}

await main();
