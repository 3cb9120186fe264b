// The Debian package: lintian's verdict, its control data, and its life in
// a temporary root (dpkg --root, the maintainer scripts run outside a chroot
// with DPKG_ROOT set, so they start nothing): installed, removed, purged.
//
// From ctest: DEB_FILE, the package the release preset built.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

const DEB = process.env.DEB_FILE;
if (!DEB || !fs.existsSync(DEB)) {
  throw new Error(`DEB_FILE=${DEB ?? ''}: no such file; build the release preset's target deb first`);
}
const PKG = 'tarnwick-agent';

function run(command, args, extraEnv = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, ...extraEnv } });
  if (r.error) throw new Error(`${command}: ${r.error.message}`);
  return { code: r.status, out: r.stdout + r.stderr, stdout: r.stdout };
}

function dpkgField(field) {
  const r = run('dpkg-deb', ['--field', DEB, field]);
  assert.equal(r.code, 0, r.out);
  return r.stdout.trim();
}

describe('the Debian package', () => {
  test('lints clean: no warning or error, and every override still matches something', () => {
    const r = run('lintian', ['--fail-on', 'warning,error', '--display-info', DEB]);
    assert.equal(r.code, 0, r.out);
    assert.doesNotMatch(r.out, /^[EW]: /m, r.out);
    // An override left over from an earlier build would hide a later fault.
    assert.doesNotMatch(r.out, /unused-override|mismatched-override/, r.out);
  });

  test('control data: what it needs at run time and the conffile', () => {
    assert.equal(dpkgField('Package'), PKG);
    assert.match(dpkgField('Version'), /^\d+\.\d+\.\d+$/);
    const depends = dpkgField('Depends').split(/,\s*/);
    for (const lib of ['libc6', 'libgcrypt20', 'libssl3', 'libstdc++6']) {
      assert.ok(depends.some((d) => d.startsWith(`${lib} `)), `Depends lacks ${lib}: ${depends.join(', ')}`);
    }
    // HTTP is the agent's own (Beast): no libcurl and its chain of libraries.
    assert.ok(!depends.some((d) => d.startsWith('libcurl')), depends.join(', '));
    // postinst creates the account with it.
    assert.ok(depends.includes('systemd | systemd-sysusers'), depends.join(', '));
    const x = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-deb-ctrl-'));
    try {
      assert.equal(run('dpkg-deb', ['--control', DEB, x]).code, 0);
      assert.equal(fs.readFileSync(path.join(x, 'conffiles'), 'utf8'), '/etc/tarnwick/agent.env\n');
    } finally {
      fs.rmSync(x, { recursive: true, force: true });
    }
  });

  describe('in a temporary root', () => {
    let root;
    const at = (p) => path.join(root, p);
    const dpkg = (...args) =>
      run(
        'dpkg',
        [`--root=${root}`, '--force-script-chrootless', '--force-not-root', '--force-depends', '--log=/dev/null', ...args],
        { DPKG_ROOT: root },
      );
    const mode = (p) => (fs.statSync(at(p)).mode & 0o7777).toString(8);
    const enabledLink = 'etc/systemd/system/multi-user.target.wants/tarnwick-agent.service';

    before(() => {
      root = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-deb-root-'));
      for (const d of ['var/lib/dpkg/updates', 'var/lib/dpkg/info', 'etc']) fs.mkdirSync(at(d), { recursive: true });
      fs.writeFileSync(at('var/lib/dpkg/status'), '');
    });
    after(() => fs.rmSync(root, { recursive: true, force: true }));

    test('install: the program, the unit, the settings file, the account and the unit enabled', () => {
      const r = dpkg('--install', DEB);
      assert.equal(r.code, 0, r.out);
      assert.match(run('dpkg-query', [`--root=${root}`, '-W', '-f=${Status}', PKG]).stdout, /install ok installed/);

      assert.equal(mode('usr/bin/tarnwick-agent'), '755');
      // May hold an access token.
      assert.equal(mode('etc/tarnwick/agent.env'), '600');
      const unit = fs.readFileSync(at('lib/systemd/system/tarnwick-agent.service'), 'utf8');
      assert.match(unit, /^ExecStart=\/usr\/bin\/tarnwick-agent$/m);
      assert.match(unit, /^User=tarnwick$/m);
      assert.match(unit, /^Group=tarnwick$/m);
      assert.match(unit, /^EnvironmentFile=-\/etc\/tarnwick\/agent\.env$/m);

      // The unit's account, with no shell and its state folder as home.
      const passwd = fs.readFileSync(at('etc/passwd'), 'utf8');
      assert.match(passwd, /^tarnwick:x:\d+:\d+:Tarnwick agent:\/var\/lib\/tarnwick:\/usr\/sbin\/nologin$/m);
      assert.match(fs.readFileSync(at('etc/group'), 'utf8'), /^tarnwick:x:\d+:$/m);
      assert.equal(fs.readlinkSync(at(enabledLink)), '/lib/systemd/system/tarnwick-agent.service');

      // The stripped program still runs: its status client looks for the
      // socket where the unit's runtime folder puts it.
      const status = run(at('usr/bin/tarnwick-agent'), ['-status']);
      assert.equal(status.code, 1, status.out);
      assert.match(status.out, /status: connect \/run\/tarnwick\/agent\.sock: /);
    });

    test('remove keeps the settings, the account and the data; purge takes the settings and the data', () => {
      fs.appendFileSync(at('etc/tarnwick/agent.env'), 'TW_GPU=test\n');
      fs.mkdirSync(at('var/lib/tarnwick'), { recursive: true });
      fs.writeFileSync(at('var/lib/tarnwick/secrets'), 'enrollment');

      let r = dpkg('--remove', PKG);
      assert.equal(r.code, 0, r.out);
      assert.equal(fs.existsSync(at('usr/bin/tarnwick-agent')), false);
      assert.equal(fs.existsSync(at('lib/systemd/system/tarnwick-agent.service')), false);
      assert.match(fs.readFileSync(at('etc/tarnwick/agent.env'), 'utf8'), /TW_GPU=test\n$/);
      assert.ok(fs.existsSync(at('var/lib/tarnwick/secrets')));

      r = dpkg('--purge', PKG);
      assert.equal(r.code, 0, r.out);
      assert.equal(fs.existsSync(at('etc/tarnwick/agent.env')), false);
      assert.equal(fs.existsSync(at('var/lib/tarnwick')), false);
      assert.equal(fs.existsSync(at(enabledLink)), false);
      // The account stays: its ids may still own files elsewhere.
      assert.match(fs.readFileSync(at('etc/passwd'), 'utf8'), /^tarnwick:/m);
    });
  });
});
