#!/usr/bin/env bash
# The agent's system calls per relayed chunk: one relay benchmark run (a
# full-speed stream and a short paced phase) with the release agent under
# strace -f -c, then the calls of the WebSocket side (the sends and the
# event loop's waits and re-arms) and the HTTP side's reads, each divided
# by the chunks the agent relayed. strace slows the agent down, so the
# figures of that run are not throughput figures; the counts are what
# matters. Arguments go to bench/relay.mjs; the defaults are 20,000 lines,
# one run.
#
#   bench/relay-syscalls.sh [--lines N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
command -v strace >/dev/null || { echo "relay syscalls: needs strace (apt-get install strace)" >&2; exit 1; }
[ -x "$build/agent" ] || { echo "relay syscalls: no $build/agent: run bench/relay.sh once first" >&2; exit 1; }

lines=20000
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --lines) lines=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
work=$build/relay-syscalls
mkdir -p "$work"
counts=$work/strace.txt
wrapper=$work/agent-under-strace
# The benchmark stops the agent with SIGINT; strace itself must not take it
# (it would detach and leave the counts unwritten), so the wrapper passes it
# on to the agent and waits for strace to write its summary.
cat >"$wrapper" <<WRAP
#!/bin/bash
strace -f -c -o "$(realpath "$counts")" "$(realpath "$build/agent")" "\$@" &
tracer=\$!
trap 'pkill -INT -P \$tracer' INT TERM
wait \$tracer
wait \$tracer
WRAP
chmod +x "$wrapper"

seconds=1 streams=8 pace=10
node bench/relay.mjs --agent "$wrapper" --nginx "$(command -v nginx || echo /usr/sbin/nginx)" --work "$work" \
  --lines "$lines" --runs 1 --seconds "$seconds" --streams "$streams" --pace-ms "$pace" "${args[@]}" >"$work/relay.txt"

# Chunks through the agent: the warm-up, the full-speed run, the paced phase.
chunks=$((5000 + lines + streams * seconds * 1000 / pace))
awk -v chunks="$chunks" '
  $NF ~ /^(sendmsg|sendto|write|writev|epoll_wait|epoll_pwait|epoll_ctl|recvfrom|read|recvmsg|futex|poll|ppoll)$/ {
    calls[$NF] = $4
  }
  END {
    printf "agent system calls for %d chunks (strace -f -c)\n", chunks
    ws = 0
    for (c in calls) {
      printf "  %-12s %9d  %6.3f per chunk\n", c, calls[c], calls[c] / chunks
      if (c ~ /^(sendmsg|sendto|write|writev|epoll_wait|epoll_pwait|epoll_ctl)$/) ws += calls[c]
    }
    printf "WebSocket side (sends, event-loop waits and re-arms): %.3f per chunk\n", ws / chunks
  }' "$counts"
