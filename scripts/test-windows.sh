#!/usr/bin/env bash
# Builds the Windows binaries (preset "windows", build-win/) and runs their tests
# under Wine in a prefix inside build-win (created once, then reused). The wine
# server is stopped on every way out. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows || exit 1

build=build-win
prefix=$PWD/$build/wineprefix
wine_run=scripts/wine-run.sh
trap '"$wine_run" "$prefix" --stop' EXIT

cmake --preset windows >/dev/null || exit 1
cmake --build --preset windows -j 2 || exit 1
# One server for the whole run instead of one per test program.
"$wine_run" "$prefix" --start || exit 1

log=$(mktemp)
ctest --preset windows "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
echo "windows: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)"
rm -f "$log"
exit "$rc"
