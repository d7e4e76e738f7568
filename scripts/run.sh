#!/usr/bin/env bash
# Builds the default preset and runs the main job: one simulated wheel of every
# product type plugged into the driver host, with what the driver made of each.
# With --app: the test application's window instead (scripts/run-app.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--app" ]; then
  shift
  exec scripts/run-app.sh "$@"
fi
scripts/deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default
exec build/bin/kxctl --sim all report "$@"
