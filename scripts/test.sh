#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what is missing, builds and
# runs every test in a release build and under ASan+UBSan, then gives the
# fuzz targets a bounded run (two minutes shared between them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
# The compiler cache keys on paths relative to the clone, so any clone of the
# repository reuses what an earlier build compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-120}

echo "== release build and tests"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== clang-format and clang-tidy"
bash scripts/lint.sh

echo "== ASan+UBSan build and tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== fuzz smoke (${fuzz_seconds} s)"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh "$fuzz_seconds"
