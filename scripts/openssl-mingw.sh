#!/usr/bin/env bash
# OpenSSL 3 for the Windows build of the agent (static, x86_64 MinGW-w64),
# from Debian's own source package, with Debian's patches applied.
#
# The libraries are built once per source version into a cache folder
# outside every build tree, and $TW_CACHE/openssl-mingw64 points at the one
# in use; the windows preset looks there (cmake/mingw-w64.cmake). A second
# run on the same machine builds nothing, and concurrent runs wait for the
# one that builds. The cache is ${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick
# unless TW_CACHE names another.
#
# Sources come through apt, so they are checked against the archive's
# signed indexes. Apt gets a configuration of its own for this one purpose
# (deb-src twins of the system's Debian entries, with their own package
# lists), so the system's sources and lists are left as they are and no
# root rights are needed.
set -euo pipefail

cache=${TW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}
link=$cache/openssl-mingw64
apt_dir=$cache/apt
mkdir -p "$cache"

say() { echo "openssl-mingw: $*" >&2; }

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
# As root, apt would hand downloads to its _apt user, who cannot enter a
# cache under root's home; apt then downloads as root anyway, with a warning.
if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o APT::Sandbox::User=root); fi

write_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache"
  # One-line entries (the installer's /etc/apt/sources.list) and the
  # deb822 file of Debian's own archive, each turned into its deb-src twin.
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list
  fi >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt_dir/sources.list.d/debian.sources"
  fi
  if [ ! -s "$apt_dir/sources.list" ] && [ ! -s "$apt_dir/sources.list.d/debian.sources" ]; then
    say "no Debian archive entry found in /etc/apt to take sources from"
    exit 1
  fi
}

# The source versions the archive offers, newest first.
versions() {
  apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u -V -r
}

built() { [ -f "$cache/openssl-$1-mingw64/.built" ]; }
# A version the index lists but the mirror did not have; forgotten when the
# index is read again.
unavailable() { [ -f "$apt_dir/openssl-$1.unavailable" ]; }

update_lists() {
  write_sources
  say "reading the archive's source index"
  apt-get "${apt_opts[@]}" -qq update >&2
  rm -f "$apt_dir"/openssl-*.unavailable
}

use() {
  ln -sfn "openssl-$1-mingw64" "$link.new"
  mv -T "$link.new" "$link"
}

# Fetches and builds one version; fails only when its source is not to be
# had (a failed build ends the script).
build() {
  local version=$1 work dest src start
  dest=$cache/openssl-$version-mingw64
  work=$(mktemp -d "$cache/openssl-build.XXXXXX")
  # shellcheck disable=SC2064  # the folders are fixed now
  trap "rm -rf '$work' '$dest.tmp'" EXIT
  if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq source "openssl=$version" >"$work/fetch.log" 2>&1); then
    say "source $version is not to be had from the mirror; trying an older one"
    touch "$apt_dir/openssl-$version.unavailable"
    rm -rf "$work"
    return 1
  fi
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  say "building OpenSSL $version for mingw64 (a few minutes on 2 cores)"
  start=$SECONDS
  (
    set -e
    cd "$src"
    # Only what a TLS client (and the tests' TLS server) needs. No engines,
    # modules or shared objects: nothing is ever loaded from disk. The
    # configuration folder is one that only administrators can write to, as
    # in OpenSSL's own Windows builds; the POSIX default (/usr/local/ssl)
    # would become C:\usr\local\ssl, which any user may create.
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
      --prefix="$dest.tmp" --libdir=lib \
      --openssldir="C:/Program Files/Common Files/SSL" \
      no-shared no-tests no-engine no-module no-dso no-legacy \
      no-comp no-dtls no-srp no-srtp no-sctp no-ct no-cms no-cmp no-ts no-ocsp \
      no-gost no-idea no-seed no-mdc2 no-whirlpool no-rc2 no-rc4 no-rc5 no-md4 \
      no-camellia no-aria no-sm2 no-sm3 no-sm4 no-bf no-cast no-ui-console \
      >"$work/build.log" 2>&1
    make -j"$(nproc)" build_libs >>"$work/build.log" 2>&1
    mkdir -p "$dest.tmp/lib" "$dest.tmp/include/openssl"
    cp libssl.a libcrypto.a "$dest.tmp/lib/"
    cp include/openssl/*.h "$dest.tmp/include/openssl/"
  ) || {
    tail -n 40 "$work/build.log" >&2
    say "building OpenSSL $version failed"
    exit 1
  }
  echo "$version" >"$dest.tmp/.built"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
  rm -rf "$work"
  trap - EXIT
  say "built OpenSSL $version in $((SECONDS - start)) s"
}

# Points the link at the newest version that is built already or can be.
pick() {
  local v
  for v in $(versions); do
    if built "$v"; then
      use "$v"
      return 0
    fi
    unavailable "$v" && continue
    if build "$v"; then
      use "$v"
      return 0
    fi
  done
  return 1
}

# The usual case, which needs neither the network nor the lock: the link
# names a finished build, and the index offers nothing newer that could be
# had.
up_to_date() {
  [ -f "$link/.built" ] || return 1
  local newest
  newest=$(versions | head -n1)
  [ -z "$newest" ] || [ "$(cat "$link/.built")" = "$newest" ] || unavailable "$newest"
}

up_to_date && exit 0
exec 9>"$cache/openssl.lock"
flock 9
# Another run may have finished the work while this one waited.
up_to_date && exit 0
[ -n "$(versions | head -n1)" ] || update_lists
pick || { update_lists && pick; } || {
  say "no OpenSSL source could be fetched"
  exit 1
}
