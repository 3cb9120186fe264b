#!/usr/bin/env bash
# House rules the compiler cannot see: only app/ reads a TW_ setting from the
# environment (every other room gets its settings handed down).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
if hits=$(grep -rn -E '(getEnv|envOr)\("TW_' src --include='*.cpp' --include='*.hpp' | grep -v '^src/agent/app/'); then
  echo "layout: a TW_ setting read outside src/agent/app/ (add it to the settings record instead):" >&2
  echo "$hits" >&2
  status=1
fi
exit $status
