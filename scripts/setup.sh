#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine to build and test the agent: compilers
# (GCC and MinGW-w64), Wine, the libraries, OpenSSL for the Windows build,
# Node.js and the npm packages of the test fakes, and the tools that pack and
# check the installer and the Debian package. Safe to run again; it only
# installs and builds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl curl
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light ccache
  imagemagick xvfb xdotool x11-utils tmux
  clang-16 libclang-rt-16-dev
  nsis dpkg-dev lintian systemd init-system-helpers
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js with npm: Debian's nodejs and npm packages when no node is present
# (a machine that already has Node.js keeps its own).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# OpenSSL for the Windows build, from Debian's source package; built once
# per version into a cache outside the build tree (a few minutes the first
# time, well under a second after that).
scripts/openssl-mingw.sh

# The WebSocket peer of the test fakes and the dev broker.
if [ -f package-lock.json ] && [ ! -d node_modules/ws ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
