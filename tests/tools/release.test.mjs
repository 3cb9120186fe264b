// The release tool makes what the agent verifies: these tests pin down the
// signed form (signature over the JSON bytes, the same bytes as payload),
// the key formats and the command line.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createPublicKey, generateKeyPairSync, verify } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import {
  artifactFromFile, buildManifest, checkSignedManifest, generateReleaseKey, loadPrivateKey,
  parseDuration, privateKeyFromSeed, privateKeyPem, publicKeyHex, signManifest,
} from '../../tools/release.mjs';

const TOOL = new URL('../../tools/release.mjs', import.meta.url).pathname;
const FIXTURE = new URL('../data/release/signed-manifest.json', import.meta.url).pathname;
// RFC 8032 section 7.1, test 1.
const RFC_SEED = Buffer.from('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'hex');
const RFC_PUBLIC = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';
const RFC_SIG_OF_EMPTY =
  'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b';

const dir = mkdtempSync(join(tmpdir(), 'tw-release-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const run = (...args) => spawnSync(process.execPath, [TOOL, ...args], { encoding: 'utf8' });

function spki(hex) {
  return createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(hex, 'hex')]), format: 'der', type: 'spki' });
}

describe('keys and signatures', () => {
  test('a seed gives the RFC 8032 public key and signature', () => {
    const key = privateKeyFromSeed(RFC_SEED);
    assert.equal(publicKeyHex(key), RFC_PUBLIC);
    const { payload, sig } = signManifest(Buffer.alloc(0), key);
    assert.equal(payload, '');
    assert.equal(Buffer.from(sig, 'base64').toString('hex'), RFC_SIG_OF_EMPTY);
  });

  test('the signature covers the manifest bytes, and the payload is those bytes', () => {
    const key = generateReleaseKey();
    const bytes = Buffer.from('{"version":"1.0.1",  "expires_at": 9}\n');
    const { payload, sig } = signManifest(bytes, key);
    assert.deepEqual(Buffer.from(payload, 'base64'), bytes);
    const pub = spki(publicKeyHex(key));
    assert.equal(verify(null, bytes, pub, Buffer.from(sig, 'base64')), true);
    assert.equal(verify(null, Buffer.from(payload), pub, Buffer.from(sig, 'base64')), false,
      'a signature over the base64 text would not verify in the agent');
  });

  test('a key survives its PEM file; other key types are refused', () => {
    const key = generateReleaseKey();
    assert.equal(publicKeyHex(loadPrivateKey(privateKeyPem(key))), publicKeyHex(key));
    assert.throws(() => privateKeyFromSeed(Buffer.alloc(31)), /32 bytes/);
    const rsa = generateKeyPairSync('rsa', { modulusLength: 1024 }).privateKey;
    assert.throws(() => loadPrivateKey(privateKeyPem(rsa)), /not an Ed25519 key/);
  });

  // The agent's tests verify this file: tool and agent agree on the form.
  test('the committed fixture is what the tool makes from the RFC key', () => {
    const key = privateKeyFromSeed(RFC_SEED);
    const manifest = buildManifest({
      version: '1.4.0',
      artifacts: [
        { os: 'windows', arch: 'amd64', url: 'https://releases.example/tarnwick/1.4.0/agent.exe', sha256: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', size: 4 },
        { os: 'linux', arch: 'amd64', url: 'https://releases.example/tarnwick/1.4.0/agent', sha256: '60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752', size: 4 },
      ],
      signedAt: 1700000000,
      expiresAt: 4102444800,
    });
    assert.equal(JSON.stringify(signManifest(manifest, key)) + '\n', readFileSync(FIXTURE, 'utf8'));
  });
});

describe('manifests', () => {
  test('a build file gives its size and SHA-256', () => {
    const file = join(dir, 'agent.exe');
    writeFileSync(file, 'test');
    assert.deepEqual(artifactFromFile({ os: 'windows', arch: 'amd64', url: 'https://r.example/a.exe', file }), {
      os: 'windows', arch: 'amd64', url: 'https://r.example/a.exe',
      sha256: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', size: 4,
    });
  });

  test('members as the agent reads them; versions and expiry checked', () => {
    const m = JSON.parse(buildManifest({ version: '1.2.3-rc.1', artifacts: [], signedAt: 10, expiresAt: 20 }));
    assert.deepEqual(Object.keys(m), ['version', 'channel', 'artifacts', 'signed_at', 'expires_at']);
    assert.equal(m.channel, 'stable');
    for (const version of ['1.2', '1.2.x', 'V1.2.3', '1.2.3/../x']) {
      assert.throws(() => buildManifest({ version, artifacts: [], signedAt: 10, expiresAt: 20 }), /major.minor.patch/, version);
    }
    assert.throws(() => buildManifest({ version: '1.2.3', artifacts: [], signedAt: 10, expiresAt: 10 }), /expires_at/);
  });

  test('durations', () => {
    assert.equal(parseDuration('30d'), 30 * 86400);
    assert.equal(parseDuration('12h'), 43200);
    assert.equal(parseDuration('90m'), 5400);
    assert.equal(parseDuration('3600'), 3600);
    assert.throws(() => parseDuration('1w'), /not a duration/);
  });

  test("the check refuses what the agent refuses, in the agent's words", () => {
    const key = privateKeyFromSeed(RFC_SEED);
    const good = buildManifest({ version: '1.0.1', artifacts: [], signedAt: 10, expiresAt: 2000 });
    const signed = signManifest(good, key);
    assert.equal(checkSignedManifest(signed, [RFC_PUBLIC], 2000_999).version, '1.0.1');
    assert.throws(() => checkSignedManifest(signed, [RFC_PUBLIC], 2001_000), /manifest expired/);
    assert.throws(() => checkSignedManifest(signed, [publicKeyHex(generateReleaseKey())]), /signature does not verify/);
    const tampered = { ...signed, payload: Buffer.from(good.toString().replace('1.0.1', '9.0.1')).toString('base64') };
    assert.throws(() => checkSignedManifest(tampered, [RFC_PUBLIC], 0), /signature does not verify/);
    const noExpiry = signManifest(Buffer.from('{"version":"1.0.1"}'), key);
    assert.throws(() => checkSignedManifest(noExpiry, [RFC_PUBLIC], 0), /no expiry bound/);
  });
});

describe('command line', () => {
  test('keygen, manifest, sign and check, as a release manager runs them', () => {
    const keyFile = join(dir, 'release-key.pem');
    const keygen = run('keygen', '--out', keyFile);
    assert.equal(keygen.status, 0, keygen.stderr);
    const pub = keygen.stdout.trim();
    assert.match(pub, /^[0-9a-f]{64}$/);
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(run('pubkey', '--key', keyFile).stdout.trim(), pub);
    assert.notEqual(run('keygen', '--out', keyFile).status, 0, 'an existing key file is never overwritten');

    const build = join(dir, 'agent.exe');
    writeFileSync(build, 'MZ fake build');
    const manifestFile = join(dir, 'manifest.json');
    const made = run('manifest', '--version', '1.4.0', '--expires-in', '7d', '--out', manifestFile,
      '--artifact', `windows/amd64=https://r.example/1.4.0/agent.exe?sig=a=b=${build}`);
    assert.equal(made.status, 0, made.stderr);
    const manifest = JSON.parse(readFileSync(manifestFile, 'utf8'));
    assert.equal(manifest.artifacts[0].url, 'https://r.example/1.4.0/agent.exe?sig=a=b');
    assert.equal(manifest.artifacts[0].size, 13);
    assert.equal(manifest.expires_at - manifest.signed_at, 7 * 86400);

    const signedFile = join(dir, 'signed.json');
    const signed = run('sign', '--key', keyFile, '--manifest', manifestFile, '--out', signedFile);
    assert.equal(signed.status, 0, signed.stderr);
    const served = JSON.parse(readFileSync(signedFile, 'utf8'));
    assert.deepEqual(Buffer.from(served.payload, 'base64'), readFileSync(manifestFile));

    const checked = run('check', '--pub', publicKeyHex(generateReleaseKey()), '--pub', pub, '--signed', signedFile);
    assert.equal(checked.status, 0, checked.stderr);
    assert.match(checked.stdout, /^ok: version 1\.4\.0, expires /);
    const refused = run('check', '--pub', publicKeyHex(generateReleaseKey()), '--signed', signedFile);
    assert.equal(refused.status, 1);
    assert.equal(refused.stderr, 'release: signature does not verify\n');
  });

  test('usage errors exit 2', () => {
    assert.equal(run().status, 2);
    assert.equal(run('frobnicate').status, 2);
    assert.equal(run('sign', '--manifest', 'x').status, 2);
    assert.equal(run('--bogus').status, 2);
    const notJson = join(dir, 'not.json');
    writeFileSync(notJson, 'version 1');
    const keyFile = join(dir, 'k2.pem');
    writeFileSync(keyFile, privateKeyPem(generateReleaseKey()));
    const r = run('sign', '--key', keyFile, '--manifest', notJson);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '', 'nothing is signed');
  });
});
