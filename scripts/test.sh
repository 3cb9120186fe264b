#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: natively (with
# AddressSanitizer and UndefinedBehaviorSanitizer) and the Windows build
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_preset() {
  local preset=$1 start=$SECONDS
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
  echo "== $preset: done in $((SECONDS - start)) s"
}

run_preset native
run_preset windows

# Every fuzz target briefly over its seed corpus (and what earlier runs on
# this machine kept), so that an input that once crashed a parser is tried
# again on every run.
start=$SECONDS
echo "== fuzz: build and a short run of each target"
scripts/fuzz.sh "${TW_FUZZ_SECONDS:-8}"
echo "== fuzz: done in $((SECONDS - start)) s"
