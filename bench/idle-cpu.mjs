#!/usr/bin/env node
// What an idle agent costs its lender: the CPU time the agent takes while
// connected and serving nothing, without and with a list of programs to step
// aside for (whose watch looks at the process list every 2 s). Runs the two
// cases in turn, several rounds, and prints the CPU milliseconds per minute
// of each round, their median and range. Prints figures, asserts nothing.
//
//   node bench/idle-cpu.mjs --agent build/release/agent [--seconds 60] [--rounds 3]
//
// Native agents only (the CPU time is read from /proc).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startBroker } from '../tools/devbroker.mjs';
import { startFakeOllama } from '../tools/fake-ollama.mjs';

const { values: opt } = parseArgs({
  options: {
    agent: { type: 'string' },
    seconds: { type: 'string', default: '60' },
    rounds: { type: 'string', default: '3' },
    'ollama-port': { type: 'string', default: '11434' },
  },
});
if (!opt.agent) {
  console.error('usage: node bench/idle-cpu.mjs --agent PATH [--seconds N] [--rounds N] [--ollama-port PORT]');
  process.exit(2);
}
const SECONDS = Number(opt.seconds);
const ROUNDS = Number(opt.rounds);
const TICK = 100; // USER_HZ on Linux

function cpuMs(pid) {
  // Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICK;
}

async function round(broker, ollamaPort, settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-idle-'));
  const env = { PATH: process.env.PATH, HOME: dir, TW_BROKER_URL: broker.url, TW_ACCESS_TOKEN: 'bench-token',
    TW_GPU: 'bench', TW_CONTROL_SOCKET: path.join(dir, 'sock'), OLLAMA_HOST: `127.0.0.1:${ollamaPort}`, ...settings };
  const agent = spawn(opt.agent, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  try {
    const conn = await broker.waitForAgent({ timeoutMs: 20000 });
    await conn.waitWelcomed();
    await new Promise((r) => setTimeout(r, 2000)); // start-up done
    const before = cpuMs(agent.pid);
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    return ((cpuMs(agent.pid) - before) * 60) / SECONDS;
  } finally {
    agent.kill('SIGTERM');
    await new Promise((r) => agent.once('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const ollama = await startFakeOllama({ port: Number(opt['ollama-port']), models: ['bench:1b'] });
const broker = await startBroker({ port: 0 });
const cases = {
  'no programs listed': {},
  'TW_PAUSE_WHILE of 3 programs': { TW_PAUSE_WHILE: 'game.exe,obs64.exe,blender' },
};
const results = Object.fromEntries(Object.keys(cases).map((k) => [k, []]));
for (let r = 0; r < ROUNDS; r++) {
  for (const [name, settings] of Object.entries(cases)) {
    const v = await round(broker, opt['ollama-port'], settings);
    results[name].push(v);
    process.stderr.write(`round ${r + 1}, ${name}: ${v.toFixed(1)} ms CPU per minute\n`);
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`idle agent, connected, ${SECONDS} s per round, ${ROUNDS} rounds, ${os.cpus().length} CPUs, processes on this machine: ${fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).length}`);
for (const [name, xs] of Object.entries(results)) {
  const per = (v) => `${v.toFixed(1)} ms/min (${((v / 60000) * 100).toFixed(3)}% of a core)`;
  console.log(`  ${name.padEnd(30)} median ${per(median(xs))}, range ${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)} ms/min`);
}
await broker.close();
await ollama.close();
