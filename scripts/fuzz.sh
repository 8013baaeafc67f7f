#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for a bounded time each, starting
# from its seed corpus. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/fuzz/bin
found=0
for target in "$bin"/fuzz_*; do
    [ -x "$target" ] || continue
    found=1
    name=$(basename "$target")
    seeds="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    echo "-- $name for ${seconds} s"
    if [ -d "$seeds" ]; then
        "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$work" "$seeds"
    else
        "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$work"
    fi
    rm -rf "$work"
done
[ "$found" = 1 ] || echo "no fuzz targets built"
