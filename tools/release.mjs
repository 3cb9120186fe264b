#!/usr/bin/env node
// The release manager's tool: makes the Ed25519 release key, builds a
// release manifest from the build files, signs it and checks the result the
// way the agent will.
//
// What the agent trusts: the Ed25519 signature over the manifest's JSON
// bytes exactly as they are, those same bytes in standard base64 as
// "payload", the signature in standard base64 as "sig". Nothing is
// re-encoded between signing and publishing.

import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

// DER prefixes of an Ed25519 PKCS#8 private key and SPKI public key; the
// 32 raw bytes follow them.
const PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

export function generateReleaseKey() {
  return generateKeyPairSync('ed25519').privateKey;
}

// A private key from its 32-byte seed (RFC 8032's "secret key").
export function privateKeyFromSeed(seed) {
  if (seed.length !== 32) throw new Error(`an Ed25519 seed is 32 bytes, got ${seed.length}`);
  return createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, seed]), format: 'der', type: 'pkcs8' });
}

export function loadPrivateKey(pem) {
  const key = createPrivateKey(pem);
  if (key.asymmetricKeyType !== 'ed25519') {
    throw new Error(`not an Ed25519 key but ${key.asymmetricKeyType}`);
  }
  return key;
}

export function privateKeyPem(key) {
  return key.export({ format: 'pem', type: 'pkcs8' });
}

// The 64 hexadecimal digits the agent's build takes in AGENT_RELEASE_KEYS.
export function publicKeyHex(key) {
  const der = createPublicKey(key).export({ format: 'der', type: 'spki' });
  return der.subarray(SPKI_PREFIX.length).toString('hex');
}

function publicKeyFromHex(hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('a public key is 64 hexadecimal digits');
  return createPublicKey({ key: Buffer.concat([SPKI_PREFIX, Buffer.from(hex, 'hex')]), format: 'der', type: 'spki' });
}

// One build of the release: its size and SHA-256 from the file itself.
export function artifactFromFile({ os, arch, url, file }) {
  const bytes = readFileSync(file);
  return { os, arch, url, sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length };
}

// The manifest's JSON text. expiresAt is the last second (Unix time) at
// which agents accept it: a manifest must be signed again before then, or
// agents stop trusting it.
export function buildManifest({ version, channel = 'stable', artifacts, signedAt, expiresAt }) {
  if (!/^v?\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]*)?$/.test(version)) {
    throw new Error(`version ${JSON.stringify(version)} is not major.minor.patch`);
  }
  if (!Number.isSafeInteger(expiresAt) || expiresAt <= signedAt) {
    throw new Error('expires_at must be a whole second after signed_at');
  }
  const manifest = { version, channel, artifacts, signed_at: signedAt, expires_at: expiresAt };
  return Buffer.from(JSON.stringify(manifest, null, 2) + '\n');
}

// { payload, sig } for the manifest bytes exactly as given.
export function signManifest(manifestBytes, privateKey) {
  const bytes = Buffer.from(manifestBytes);
  return { payload: bytes.toString('base64'), sig: sign(null, bytes, privateKey).toString('base64') };
}

// The agent's acceptance rules, for a check before publishing: the
// signature by one of the keys over the payload bytes, then the expiry.
// Returns the manifest or throws with the agent's own words.
export function checkSignedManifest(signed, publicKeysHex, now = Date.now()) {
  const payload = Buffer.from(String(signed.payload ?? ''), 'base64');
  const sig = Buffer.from(String(signed.sig ?? ''), 'base64');
  const ok = sig.length === 64 && publicKeysHex.some((hex) => verify(null, payload, publicKeyFromHex(hex), sig));
  if (!ok) throw new Error('release: signature does not verify');
  const manifest = JSON.parse(payload.toString('utf8'));
  if (!(manifest.expires_at > 0)) throw new Error('release: manifest has no expiry bound');
  if (manifest.expires_at < Math.floor(now / 1000)) {
    throw new Error('release: manifest expired (possible freeze/replay)');
  }
  return manifest;
}

// "30d", "12h", "90m", "3600s" or a number of seconds.
export function parseDuration(text) {
  const m = /^(\d+)([dhms]?)$/.exec(String(text));
  if (!m) throw new Error(`not a duration: ${JSON.stringify(text)} (use 30d, 12h, 90m or 3600s)`);
  return Number(m[1]) * { d: 86400, h: 3600, m: 60, s: 1, '': 1 }[m[2]];
}

const USAGE = `usage: node tools/release.mjs <command> [options]

  keygen --out FILE
      Makes a new release key, writes its private half to FILE (PEM, mode
      0600; keep it offline) and prints the public key for AGENT_RELEASE_KEYS.
  pubkey --key FILE
      Prints the public key of a private key file.
  manifest --version X.Y.Z --artifact OS/ARCH=URL=FILE [--artifact ...]
           [--channel NAME] [--expires-in 30d] [--out FILE]
      Writes the manifest JSON: each build's size and SHA-256 from FILE,
      signed_at now, expires_at that long after (default 30d).
  sign --key FILE --manifest FILE [--out FILE]
      Signs the manifest file's bytes exactly as they are and writes the
      served form {"payload": ..., "sig": ...}.
  check --pub HEX [--pub HEX ...] --signed FILE
      Verifies a signed manifest as the agent will and prints its version.
`;

function fail(message, status = 1) {
  process.stderr.write(`release: ${message}\n`);
  process.exit(status);
}

function writeOut(path, data, mode) {
  if (path) {
    writeFileSync(path, data, mode === undefined ? {} : { mode });
  } else {
    process.stdout.write(data);
  }
}

function main() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: {
        out: { type: 'string' }, key: { type: 'string' }, manifest: { type: 'string' },
        signed: { type: 'string' }, pub: { type: 'string', multiple: true },
        version: { type: 'string' }, channel: { type: 'string' },
        artifact: { type: 'string', multiple: true }, 'expires-in': { type: 'string' },
        help: { type: 'boolean', short: 'h' },
      },
    });
  } catch (err) {
    fail(`${err.message}\n\n${USAGE}`, 2);
  }
  const { values: v, positionals } = parsed;
  if (v.help) {
    process.stdout.write(USAGE);
    return;
  }
  const need = (name) => v[name] ?? fail(`--${name} is required\n\n${USAGE}`, 2);
  switch (positionals[0]) {
    case 'keygen': {
      const out = need('out');
      const key = generateReleaseKey();
      writeFileSync(out, privateKeyPem(key), { mode: 0o600, flag: 'wx' });
      process.stdout.write(`${publicKeyHex(key)}\n`);
      return;
    }
    case 'pubkey':
      process.stdout.write(`${publicKeyHex(loadPrivateKey(readFileSync(need('key'))))}\n`);
      return;
    case 'manifest': {
      const artifacts = need('artifact').map((item) => {
        const m = /^([^/=]+)\/([^=]+)=(.+)=([^=]+)$/.exec(item);
        if (!m) fail(`--artifact ${JSON.stringify(item)}: expected OS/ARCH=URL=FILE`, 2);
        return artifactFromFile({ os: m[1], arch: m[2], url: m[3], file: m[4] });
      });
      const signedAt = Math.floor(Date.now() / 1000);
      writeOut(v.out, buildManifest({
        version: need('version'),
        channel: v.channel ?? 'stable',
        artifacts,
        signedAt,
        expiresAt: signedAt + parseDuration(v['expires-in'] ?? '30d'),
      }));
      return;
    }
    case 'sign': {
      const key = loadPrivateKey(readFileSync(need('key')));
      const manifest = readFileSync(need('manifest'));
      JSON.parse(manifest.toString('utf8')); // refuse to sign what no agent can read
      writeOut(v.out, JSON.stringify(signManifest(manifest, key)) + '\n');
      return;
    }
    case 'check': {
      const signed = JSON.parse(readFileSync(need('signed'), 'utf8'));
      const manifest = checkSignedManifest(signed, need('pub'));
      process.stdout.write(`ok: version ${manifest.version}, expires ${new Date(manifest.expires_at * 1000).toISOString()}\n`);
      return;
    }
    default:
      fail(`${positionals[0] === undefined ? 'a command is required' : `unknown command ${JSON.stringify(positionals[0])}`}\n\n${USAGE}`, 2);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  try {
    main();
  } catch (err) {
    // The agent's own refusals already carry the prefix.
    fail(err.message.replace(/^release: /, ''));
  }
}
