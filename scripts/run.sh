#!/usr/bin/env bash
# Builds the default preset and runs the main job: one simulated wheel of every
# product type plugged into the driver host, with what the driver made of each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default
exec build/bin/kxctl --sim all report "$@"
