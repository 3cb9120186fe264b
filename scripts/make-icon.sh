#!/usr/bin/env bash
# Draws the tray's icon and writes src/agent/tray/res/agent.ico: seven square
# images (16, 24, 32, 48, 64, 128 and 256 pixels), each 32-bit RGBA and
# stored as PNG. Every size is drawn from the same outline at its own scale,
# not shrunk from the largest. Needs ImageMagick 6 (Debian's imagemagick)
# and Node.js; the same versions give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-src/agent/tray/res/agent.ico}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The outline on a 256-unit grid: a dark rounded tile, a two-tone flame and
# the glowing bar of a hearth beneath it.
outline() {
  cat <<'MVG'
fill '#1B2440' roundrectangle 10,10 246,246 56,56
fill '#FF7A1A' path 'M128,30 C140,72 186,98 192,148 C198,190 168,212 128,212 C88,212 58,190 64,148 C68,116 88,98 99,74 C106,98 112,110 122,114 C120,86 118,58 128,30 Z'
fill '#FFD166' path 'M128,104 C140,130 164,144 164,172 C164,194 148,204 128,204 C108,204 92,194 92,172 C92,156 104,144 110,130 C114,144 120,150 126,152 C124,136 124,120 128,104 Z'
fill '#3FC1C9' roundrectangle 64,216 192,234 9,9
MVG
}

sizes=(16 24 32 48 64 128 256)
pngs=()
for s in "${sizes[@]}"; do
  scale=$(awk -v s="$s" 'BEGIN { printf "%.6f", s / 256 }')
  mvg="affine $scale,0,0,$scale,0,0
$(outline)"
  # No time stamps or other metadata: the bytes depend on the drawing only.
  convert -size "${s}x${s}" xc:none -draw "$mvg" -strip \
    -define png:exclude-chunks=date,time,bKGD,tEXt,zTXt,iTXt -define png:compression-level=9 \
    "PNG32:$work/$s.png"
  pngs+=("$work/$s.png")
done
node scripts/pack-ico.mjs "$out" "${pngs[@]}"
echo "wrote $out ($(stat -c %s "$out") bytes)"
