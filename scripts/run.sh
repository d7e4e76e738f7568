#!/usr/bin/env bash
# Builds kxctl and runs the main job through the driver's control codes, on
# the embedded default wheel (one simulated wheel of product type 18): what
# the driver reports about it, its display module (detected chip clock,
# firmware version, BD address), a few packets read from it, and the event
# log.
# With --app: the test application's window instead (scripts/run-app.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--app" ]; then
  shift
  exec scripts/run-app.sh "$@"
fi
scripts/deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target kxctl
build/bin/kxctl info "$@"
build/bin/kxctl display info "$@"
exec build/bin/kxctl --events watch --handles 2 --count 6 "$@"
