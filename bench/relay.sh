#!/usr/bin/env bash
# The relay benchmark in one command: builds the release agent, then prints
# side by side what a direct read of a stream achieves, what the agent adds
# relaying it to a broker, and what nginx adds as a streaming reverse proxy.
# Figures only; nothing is asserted. BUILD_DIR picks the build folder
# (default build/release); arguments go to bench/relay.mjs (--lines N,
# --runs N, --streams N, --pace-ms N, --seconds S, --slow-ms N).
# With --wine as the first argument it measures agent.exe of the windows
# preset under Wine instead (BUILD_DIR default build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
wine=
if [ "${1:-}" = --wine ]; then
  wine=1
  shift
fi
if [ -n "$wine" ]; then
  preset=windows build=${BUILD_DIR:-build/windows} exe=agent.exe
else
  preset=release build=${BUILD_DIR:-build/release} exe=agent
fi

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || [ ! -x /usr/sbin/nginx ] || nginx=/usr/sbin/nginx
if [ -z "$nginx" ] || ! command -v node >/dev/null || [ ! -d node_modules/ws ]; then
  echo "relay bench: needs nginx, node and the npm packages: run scripts/setup.sh first" >&2
  exit 1
fi

echo "relay bench: building the $preset agent in $build" >&2
mkdir -p "$build"
if ! { cmake --preset "$preset" -B "$build" && cmake --build "$build" --target agent --parallel "${JOBS:-2}"; } >"$build/relay-build.log" 2>&1; then
  tail -n 30 "$build/relay-build.log" >&2
  echo "relay bench: the build failed (whole log: $build/relay-build.log)" >&2
  exit 1
fi

exec node bench/relay.mjs --agent "$build/$exe" ${wine:+--runner scripts/wine-run} --nginx "$nginx" \
  --work "$build/relay-bench" "$@"
