#!/usr/bin/env bash
# Soak run: the release build of the agent against the chaos broker
# (tools/chaosbroker.mjs) and the fake Ollama, in a private network namespace
# so the fake's fixed port 127.0.0.1:11434 clashes with nothing else.
#   scripts/soak.sh [--requests N] [--cycles N] [--parallel N] [--every N]
#                   [--long-every N] [--seed N]
# Defaults: 10,000 requests over 1,000 reconnect cycles, figures every 1,000
# requests. The agent's back-off (up to 30 s between short sessions) sets the
# pace of the cycles; every fifth session lasts a minute, which starts the
# back-off afresh, so a cycle takes about 20 s. --parallel N shares the
# requests and cycles among N agents, each with its own broker, Ollama and
# namespace, run side by side; each agent's figures must stay flat.
set -euo pipefail
cd "$(dirname "$0")/.."

requests=10000 cycles=1000 parallel=1 every= args=()
while (($#)); do
  case $1 in
    --requests) requests=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
for v in requests cycles parallel; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "--$v: expected a positive integer, got '${!v}'" >&2; exit 2; }
done

if [[ ! -x build/release/agent ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target agent
fi
[[ -d node_modules/ws ]] || npm ci --no-audit --no-fund

one() {  # one agent's run in its own network namespace
  unshare --map-root-user --net bash -c 'ip link set lo up && exec node scripts/soak.mjs "$@"' soak "$@"
}

if ((parallel == 1)); then
  one --requests "$requests" --cycles "$cycles" ${every:+--every "$every"} ${args[@]+"${args[@]}"}
  exit
fi

share_r=$(((requests + parallel - 1) / parallel))
share_c=$(((cycles + parallel - 1) / parallel))
every=${every:-$(((share_r + 9) / 10))}
echo "soak: $parallel agents side by side, each $share_r requests over $share_c reconnect cycles"
pids=()
for ((i = 1; i <= parallel; i++)); do
  (one --requests "$share_r" --cycles "$share_c" --every "$every" --log "build/soak-agent-$i.log" \
    ${args[@]+"${args[@]}"} 2>&1 | sed -u "s/^/[$i] /") &
  pids+=($!)
done
failed=0
for ((i = 1; i <= parallel; i++)); do
  wait "${pids[i - 1]}" || failed=$((failed + 1))
done
if ((failed)); then
  echo "soak: $failed of $parallel agents FAILED"
  exit 1
fi
echo "soak: all $parallel agents passed"
