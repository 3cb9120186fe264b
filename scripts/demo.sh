#!/usr/bin/env bash
# The first command to run on a fresh machine: installs what the agent's
# native build needs (scripts/setup.sh --demo; the tests need more), builds
# the agent alone, and sends one chat request the whole way round — from a
# local dev broker through the agent to Ollama and back as a stream — then
# stops everything it started. A real Ollama on 127.0.0.1:11434 answers if
# there is one; otherwise a stand-in streams a canned answer.
#   BUILD_DIR    build folder (default build/demo)
#   DEMO_PROMPT  the question (default "Why is the sky blue?")
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=progress.sh
. scripts/progress.sh
build=${BUILD_DIR:-build/demo}
prompt=${DEMO_PROMPT:-Why is the sky blue?}
logs=$build/logs
say() { printf 'demo: %s\n' "$*"; }

agent_pid= broker_pid= ollama_pid= tail_pid=
shown=0
# Prints the agent's log lines not shown yet.
show_agent_log() {
  [ -f "$logs/agent.log" ] || return 0
  tail -n +$((shown + 1)) "$logs/agent.log" | sed 's/^/  agent | /'
  shown=$(wc -l <"$logs/agent.log")
}
stop_pid() { # pid signal: signal, wait up to 5 s, then kill
  local pid=$1 sig=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$tail_pid" TERM
  if [ -n "$agent_pid" ]; then
    stop_pid "$agent_pid" INT
    if [ "$status" -eq 0 ]; then
      # Its reconnect attempts once the broker has gone are of no interest.
      shown=$(($(wc -l <"$logs/agent.log") - 1))
    fi
    show_agent_log
  fi
  stop_pid "$broker_pid" TERM
  stop_pid "$ollama_pid" TERM
  if [ "$status" -eq 130 ]; then
    echo
    say "interrupted — everything it started is stopped"
  elif [ "$status" -ne 0 ]; then
    say "failed — the logs are in $logs/"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/setup.sh --demo

say "building the agent ($build; the first build takes a few minutes)"
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.txt
build_agent() {
  cmake --preset demo -B "$build" && cmake --build "$build" --target agent --parallel "${JOBS:-2}"
}
run_logged "demo: build" "$logs/build.log" build_agent

# Ollama: the real one if it answers, else the stand-in on its port.
tags=$(curl -s --max-time 3 http://127.0.0.1:11434/api/tags || true)
if [ -n "$tags" ]; then
  model=$(node -e '
    let tags; try { tags = JSON.parse(process.argv[1]); } catch { process.exit(3); }
    if (!Array.isArray(tags.models)) process.exit(3);
    const chat = tags.models.map((m) => m.name).filter((n) => !/embed/i.test(n));
    if (chat.length) console.log(chat[0]);' "$tags") || {
    say "something on 127.0.0.1:11434 answers, but not as Ollama: stop it (or start Ollama there) and run the demo again"
    exit 1
  }
  if [ -z "$model" ]; then
    say "Ollama runs on 127.0.0.1:11434 but has no chat model: run 'ollama pull llama3.2:3b', then the demo again"
    exit 1
  fi
  say "using the real Ollama on 127.0.0.1:11434 with its model $model"
  answer_timeout=300
else
  say "no Ollama on 127.0.0.1:11434 — starting a stand-in that streams a canned answer (no model runs)"
  node tools/fake-ollama.mjs --lines 31 >"$logs/ollama.log" 2>&1 &
  ollama_pid=$!
  until curl -s --max-time 1 -o /dev/null http://127.0.0.1:11434/api/tags; do
    if ! kill -0 "$ollama_pid" 2>/dev/null; then
      cat "$logs/ollama.log"
      exit 1
    fi
    sleep 0.1
  done
  model=llama3.2:3b
  answer_timeout=30
fi

# The broker waits for the agent, sends one chat request, prints the answer
# as it streams and the usage counts, and exits 0 when all went well.
: >"$logs/answer.txt"
node tools/devbroker.mjs --port 0 --once-chat "$prompt" --model "$model" --timeout "$answer_timeout" \
  >"$logs/answer.txt" 2>"$logs/broker.log" &
broker_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^devbroker: listening for agents on \(ws:[^ ]*\).*/\1/p' "$logs/broker.log")
  [ -n "$url" ] && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  cat "$logs/broker.log"
  exit 1
fi
say "dev broker listening on $url"

say "starting the agent with a dev token"
TW_BROKER_URL=$url TW_ACCESS_TOKEN=demo-dev-token "$build/agent" 2>"$logs/agent.log" &
agent_pid=$!
for _ in $(seq 200); do
  grep -q '^[^ ]* connected: ' "$logs/agent.log" && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.1
done
show_agent_log

say "asking $model through the broker: \"$prompt\""
echo
tail -f -n +1 --pid="$broker_pid" "$logs/answer.txt" &
tail_pid=$!
status=0
wait "$broker_pid" || status=$?
broker_pid=
wait "$tail_pid" 2>/dev/null || true
tail_pid=
echo
if [ "$status" -ne 0 ]; then
  sed 's/^/  broker | /' "$logs/broker.log" | tail -n 5
  exit "$status"
fi
say "done — stopping the agent and the helpers"
