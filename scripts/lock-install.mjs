// Installs the npm packages package-lock.json pins into node_modules, for a
// machine with Node.js but without npm (Debian's npm brings some 400
// packages of its own): each package's tarball comes from the npm registry,
// must match the lock's sha512 integrity, and is unpacked where npm ci would
// put it. Only packages that need no install scripts can be set up this
// way; a lock that names one that does is refused (use npm ci).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const REGISTRY = 'https://registry.npmjs.org';
const lock = JSON.parse(fs.readFileSync('package-lock.json', 'utf8'));
if (lock.lockfileVersion !== 3 && lock.lockfileVersion !== 2) throw new Error(`package-lock.json: lockfile version ${lock.lockfileVersion} is not supported`);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lock-install-'));
try {
  for (const [where, entry] of Object.entries(lock.packages)) {
    if (!where.startsWith('node_modules/') || entry.optional || entry.dev) continue;
    if (entry.hasInstallScript) throw new Error(`${where} has install scripts: run npm ci`);
    const name = where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length);
    const [algo, want] = (entry.integrity ?? '').split('-');
    if (algo !== 'sha512' || !want) throw new Error(`${where}: no sha512 integrity in the lock`);
    const url = entry.resolved ?? `${REGISTRY}/${name}/-/${name.split('/').pop()}-${entry.version}.tgz`;
    const tgz = path.join(tmp, 'package.tgz');
    execFileSync('curl', ['-fsSL', '--retry', '3', '-o', tgz, url], { stdio: 'inherit' });
    const got = crypto.createHash('sha512').update(fs.readFileSync(tgz)).digest('base64');
    if (got !== want) throw new Error(`${url}: sha512 ${got} is not the lock's ${want}`);
    const dest = path.resolve(where);
    fs.rmSync(dest, { recursive: true, force: true });
    fs.mkdirSync(dest, { recursive: true });
    execFileSync('tar', ['-xzf', tgz, '-C', dest, '--strip-components=1', '--no-same-owner']);
    console.log(`${name} ${entry.version}`);
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
