#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine. Safe to run again; it only installs
# and builds what is missing.
#
#   scripts/setup.sh          everything the tests need: the demo's packages,
#                             the test and benchmark frameworks, MinGW-w64,
#                             Wine, OpenSSL for the Windows build, clang, and
#                             the tools that drive the tray and pack and check
#                             the installer and the Debian package
#   scripts/setup.sh --demo   what building the agent alone needs (compilers,
#                             CMake, its libraries), Node.js and the npm
#                             packages of the fakes: what the demo needs
#
# Every step says what it does, and a long one says how far it has come at
# least every ten seconds; the output of apt and npm goes to
# $SETUP_LOGS (default /tmp/tarnwick-setup).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=progress.sh
. scripts/progress.sh

demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  *)
    echo "usage: scripts/setup.sh [--demo]" >&2
    exit 2
    ;;
esac

# The demo's build of the agent alone: compilers, CMake and the libraries.
native_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl curl ccache
  libgcrypt20-dev libboost1.81-dev libssl-dev libfmt-dev
)
# The rest of the tests: the test and benchmark frameworks of the native
# build, the Windows build and Wine, the relay benchmark's proxy, the tray's
# window tests, the fuzz targets, the installer and the Debian package.
test_packages=(
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  nginx-light strace iproute2
  imagemagick xvfb xdotool x11-utils tmux
  clang-16 libclang-rt-16-dev
  nsis dpkg-dev lintian systemd init-system-helpers
)

packages=("${native_packages[@]}")
[ "$demo" -eq 1 ] || packages+=("${test_packages[@]}")

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
logs=${SETUP_LOGS:-/tmp/tarnwick-setup}
mkdir -p "$logs"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js: Debian's nodejs package when no node is present (a machine that
# already has Node.js keeps its own). The tests want npm as well; the demo
# does without, since Debian's npm brings some 400 packages of its own.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if [ "$demo" -eq 0 ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages and what they need: ${missing[*]}"
  run_logged "setup: apt-get update" "$logs/apt-update.log" "${sudo_cmd[@]}" apt-get update
  run_logged "setup: apt-get install" "$logs/apt-install.log" \
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${missing[@]}"
else
  echo "setup: every package is installed"
fi

# The WebSocket peer of the test fakes and the dev broker, as the lock pins
# it: through npm when there is one, else fetched and checked against the
# lock's integrity by scripts/lock-install.mjs.
if [ -f package-lock.json ] && [ ! -d node_modules/ws ]; then
  if command -v npm >/dev/null 2>&1; then
    run_logged "setup: npm ci" "$logs/npm.log" npm ci --no-audit --no-fund --loglevel=error
  else
    run_logged "setup: npm packages" "$logs/npm.log" node scripts/lock-install.mjs
  fi
fi

if [ "$demo" -eq 0 ]; then
  # OpenSSL for the Windows build, from Debian's source package; built once
  # per version into a cache outside the build tree (a few minutes the first
  # time, well under a second after that).
  run_logged "setup: OpenSSL for MinGW" "$logs/openssl-mingw.log" scripts/openssl-mingw.sh
fi
echo "setup: done"
