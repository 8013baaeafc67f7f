#!/usr/bin/env bash
# scripts/demo.sh where a display is named but cannot be opened (no X server
# behind DISPLAY): the window cannot start, and the script runs the same
# imports with kdb2vlt instead of failing. Argument: the repository's root.
set -uo pipefail
root=$1
out=$(cd "$root" && env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711 bash scripts/demo.sh 2>&1)
status=$?
fail() {
    echo "$1" >&2
    echo "--- output of scripts/demo.sh (exit status $status):" >&2
    echo "$out" >&2
    exit 1
}
[ "$status" -eq 0 ] || fail "scripts/demo.sh failed"
grep -q "The display cannot be opened: running the same imports with kdb2vlt" <<<"$out" || fail "no fallback"
grep -q "^Imported to Personal$" <<<"$out" || fail "Family.kdb was not imported"
grep -q "^Imported to Work/Operations$" <<<"$out" || fail "Office.kdbx was not imported"
! grep -q "Aborted" <<<"$out" || fail "the shell's abort notice reached the output"
echo "scripts/demo.sh fell back to kdb2vlt"
