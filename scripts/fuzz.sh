#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build from its seed corpus, sharing a total
# time budget between them so a CI run stays bounded however many targets there
# are. Usage: scripts/fuzz.sh [TOTAL_SECONDS] (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-120}
# Undefined behaviour stops a run as a crash does (as in scripts/test.sh).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
bin=build/fuzz/bin
targets=()
for target in "$bin"/fuzz_*; do
    [ -x "$target" ] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets built"
    exit 0
fi
# Inputs that crash a target are kept there, not in the source tree.
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
# Each target's new inputs, dropped when the script ends, however it ends.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
share=$((total / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1
for target in "${targets[@]}"; do
    name=$(basename "$target")
    seeds="fuzz/corpus/${name#fuzz_}"
    args=(-max_total_time="$share" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$artifacts/$name-")
    # The KeePass 2 targets share one dictionary of XML tokens.
    case "$name" in
    fuzz_kdbx_xml | fuzz_kdbx_blocks) args+=(-dict=fuzz/kdbx.dict) ;;
    esac
    mkdir "$work/$name"
    echo "-- $name for ${share} s"
    if [ -d "$seeds" ]; then
        "$target" "${args[@]}" "$work/$name" "$seeds"
    else
        "$target" "${args[@]}" "$work/$name"
    fi
done
