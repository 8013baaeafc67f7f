#!/usr/bin/env bash
# Style and static checks: every C++ file must be clang-formatted, and the
# product's sources (not tests) must pass the chosen clang-tidy checks.
# Needs a configured release build for its compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h' '*.c')
echo "-- clang-format (${#cxx_files[@]} files)"
clang-format --dry-run --Werror "${cxx_files[@]}"

build=build/release
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: run 'cmake --preset release' first" >&2
    exit 1
fi
mapfile -t tidy_files < <(git ls-files 'kdb/src/*.cpp' 'src/*.cpp' 'testserver/*.cpp')
echo "-- clang-tidy (${#tidy_files[@]} files)"
printf '%s\n' "${tidy_files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
