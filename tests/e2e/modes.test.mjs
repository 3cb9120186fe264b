// The first argument picks the mode: the help switches print the modes,
// the settings with their defaults and this machine's folders, and exit 0;
// any other argument runs the agent.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ON_WINE, START_MS, fixture, unreachableBrokerURL } from './harness.mjs';

// The data folder the agent is given (systemd's StateDirectory); Windows
// has one fixed folder.
const STATE_DIR = '/srv/tw-e2e-state';
const DATA_DIR = ON_WINE ? 'C:\\ProgramData\\Tarnwick' : STATE_DIR;
const SEP = ON_WINE ? '\\' : '/';

describe('agent -help', () => {
  for (const flag of ['-help', '-h', '--help', '/?']) {
    test(`${flag} prints the modes, the settings and the folders, and exits 0`, async (t) => {
      const f = fixture(t);
      const agent = f.agent({ args: [flag], env: { STATE_DIRECTORY: STATE_DIR } });
      const exit = await agent.waitExit({ timeoutMs: START_MS });
      assert.equal(exit.code, 0, agent.tail());
      assert.deepEqual(agent.lines, [], 'nothing on standard error');
      const out = agent.stdout;
      assert.match(out, /^Tarnwick agent 1\.0\.0\n\nUsage: agent \[mode\]\n/);
      for (const mode of ['-pull [model ...]', '-tray', '-enroll', '-version', '-apply-update <staged-binary-path>', '-status', '-diag [--service] [folder]', '-help']) {
        assert.match(out, new RegExp(`\\n  ${mode.replace(/[[\].*+?]/g, '\\$&')} +\\S`), `mode ${mode}`);
      }
      // Each setting with its default below it.
      const defaults = {
        TW_BROKER_URL: 'wss://tunnel.corvane.com/agent',
        TW_AGENT_ID: '00000000-0000-0000-0000-000000000000',
        TW_GPU: 'the GPU found on this machine, else "unknown"',
        TW_AUTH_URL: 'https://accounts.corvane.com',
        TW_SECRET_FILE: `${DATA_DIR}${SEP}secret.json`,
        TW_UPDATE_STAGE_DIR: `${DATA_DIR}${SEP}staged`,
        TW_CONTROL_SOCKET: ON_WINE ? '\\\\.\\pipe\\hearthlink-agent' : '/run/tarnwick/agent.sock',
        OLLAMA_HOST: 'http://127.0.0.1:11434',
        TW_RESUME_AFTER: '60',
      };
      for (const [name, value] of Object.entries(defaults)) {
        const at = out.indexOf(`\n  ${name} `);
        assert.notEqual(at, -1, `${name} is listed`);
        const [, second] = out.slice(at + 1).split('\n');
        assert.equal(second.trim(), `default: ${value}`, name);
      }
      for (const name of ['TW_VRAM_MB', 'TW_ACCESS_TOKEN', 'TW_SECRET_BACKEND', 'TW_UPDATE_URL', 'TW_PAUSE_WHILE']) {
        assert.match(out, new RegExp(`\\n  ${name} +\\S.*\\n +default: \\S`), name);
      }
      assert.doesNotMatch(out, /TW_LOG_MAX_BYTES/, 'a setting for the tests only');
      assert.ok(out.includes(`\n  data folder          ${DATA_DIR}\n`), out);
      const log = ON_WINE ? `${DATA_DIR}\\agent.log (moved aside to agent.log.1 past 10 MiB; 3 old files kept)` : 'the journal (journalctl -u tarnwick-agent)';
      assert.ok(out.endsWith(`\n  log                  standard error; as the service: ${log}\n`), out);
    });
  }

  // Only the exact switches: any other first argument is the agent's.
  for (const arg of ['-Help', 'help', '-?', '--h', 'help me']) {
    test(`${JSON.stringify(arg)} runs the agent`, async (t) => {
      const f = fixture(t);
      const agent = f.agent({ args: [arg], env: { TW_ACCESS_TOKEN: 'e2e-modes', TW_BROKER_URL: await unreachableBrokerURL() } });
      await agent.waitLine('Tarnwick agent 1.0.0 starting', { timeoutMs: START_MS });
      // Its first dial, once it runs in full: an interrupt before its
      // handler is in place would end it otherwise (under Wine, as a kill).
      await agent.waitLine(/^tunnel closed: /, { timeoutMs: START_MS });
      assert.equal(agent.stdout, '');
      const exit = await agent.stop();
      assert.equal(exit.code, 0, agent.tail());
    });
  }
});
