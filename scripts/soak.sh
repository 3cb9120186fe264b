#!/usr/bin/env bash
# Soak run: the release build of the agent against the chaos broker
# (tools/chaosbroker.mjs) and the fake Ollama, in a private network namespace
# so the fake's fixed port 127.0.0.1:11434 clashes with nothing else.
#   scripts/soak.sh [--requests N] [--cycles N] [--every N] [--seed N]
# Defaults: 10,000 requests over 1,000 reconnect cycles, figures every 1,000
# requests. The agent's back-off (up to 30 s between short sessions) sets the
# pace of the cycles: about half a minute each.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -x build/release/agent ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target agent
fi
[[ -d node_modules/ws ]] || npm ci --no-audit --no-fund

exec unshare --map-root-user --net bash -c 'ip link set lo up && exec node scripts/soak.mjs "$@"' soak "$@"
