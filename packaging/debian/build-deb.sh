#!/usr/bin/env bash
# Builds the Debian package of the Linux agent from a built binary, with
# dpkg-deb: the files laid out in a staging folder, the control files beside
# them, the dependencies computed by dpkg-shlibdeps. Run by the CMake target
# "deb" of the release preset.
#
# Usage: build-deb.sh AGENT VERSION MAINTAINER WORKDIR OUTPUT.deb
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 AGENT VERSION MAINTAINER WORKDIR OUTPUT.deb" >&2
  exit 2
fi
agent=$1 version=$2 maintainer=$3 work=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
unit=$here/../tarnwick-agent.service
pkg=tarnwick-agent

for tool in dpkg-deb dpkg-shlibdeps strip gzip; do
  command -v "$tool" >/dev/null || { echo "build-deb: $tool not found (Debian package dpkg-dev, binutils)" >&2; exit 1; }
done

rm -rf "$work"
root=$work/root
mkdir -p "$root/DEBIAN"
# Whatever the caller's umask, the modes the files get are the ones below.
umask 022

# The changelog's date and the files' times: the last commit's, so that the
# same sources give the same package.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}

install -D -m 0755 "$agent" "$root/usr/bin/$pkg"
# As dh_strip does: no symbols, no build notes.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/$pkg"
install -D -m 0644 "$unit" "$root/lib/systemd/system/$pkg.service"
install -D -m 0644 "$here/$pkg.sysusers" "$root/usr/lib/sysusers.d/$pkg.conf"
# May hold an access token: root's alone (systemd reads it as root).
install -D -m 0600 "$here/agent.env" "$root/etc/tarnwick/agent.env"
install -D -m 0644 "$here/copyright" "$root/usr/share/doc/$pkg/copyright"
install -D -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$pkg"

mkdir -p "$root/usr/share/man/man1"
sed "s/@VERSION@/$version/" "$here/$pkg.1" | gzip -9n >"$root/usr/share/man/man1/$pkg.1.gz"
chmod 0644 "$root/usr/share/man/man1/$pkg.1.gz"

# A native package: its changelog is changelog.gz, one entry per version.
{
  echo "$pkg ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$root/usr/share/doc/$pkg/changelog.gz"
chmod 0644 "$root/usr/share/doc/$pkg/changelog.gz"

# The shared libraries the binary needs, as dpkg-shlibdeps reads them from
# the installed packages; it wants a debian/control to work in.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/$pkg" 2>"$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
depends=${shlibs#shlibs:Depends=}

for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$root/DEBIAN/$script"
done
echo /etc/tarnwick/agent.env >"$root/DEBIAN/conffiles"
chmod 0644 "$root/DEBIAN/conffiles"

installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $pkg
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends, systemd | systemd-sysusers
Section: net
Priority: optional
Description: agent that lends this machine's GPU to the Corvane inference service
 The agent runs beside a local Ollama server (127.0.0.1:11434), keeps one
 outbound WebSocket tunnel to the broker of the Corvane inference service,
 advertises the models Ollama has and relays the broker's chat, generate and
 embeddings requests to Ollama, streaming every answer line back.
 .
 The package runs it as the systemd service tarnwick-agent under its own
 account; its settings are in /etc/tarnwick/agent.env.
EOF
chmod 0644 "$root/DEBIAN/control"

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

find "$root" -exec touch -h -d "@$epoch" {} +
mkdir -p "$(dirname "$out")"
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "build-deb: $out ($(du -k "$out" | cut -f1) KiB)"
