#!/usr/bin/env bash
# Renders the committed PNG icons again from keepasstovlt.svg (run after editing
# the drawing; the build installs the committed files and needs no renderer).
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for n in 16 32 48 64 128 256; do
    rsvg-convert -w "$n" -h "$n" keepasstovlt.svg -o "keepasstovlt-$n.png"
done
