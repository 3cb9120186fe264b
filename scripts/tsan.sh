#!/usr/bin/env bash
# Builds the tests of concurrent code with ThreadSanitizer (build/tsan) and
# runs them; any report fails the run. Extra arguments go to the test
# executable, e.g. --gtest_filter='TunnelTest.*' or --gtest_repeat=20.
# Not part of scripts/test.sh: the build alone takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
echo "== tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
built=$SECONDS
echo "== tsan: built in $((built - start)) s"

if [[ $# -eq 0 ]]; then
  ctest --preset tsan
else
  # The same environment ctest gives the test.
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 history_size=4" \
    TW_TEST_DATA="$PWD/tests/data" build/tsan/tests/concurrency_tests --gtest_brief=1 "$@"
fi
echo "== tsan: ran in $((SECONDS - built)) s"
