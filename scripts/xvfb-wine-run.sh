#!/usr/bin/env bash
# Runs a Windows program under Wine on a virtual X display of its own (Xvfb on
# a free display number, so that runs side by side do not meet), in the given
# Wine prefix, and stops that prefix's wine server before the display goes.
#   xvfb-wine-run.sh PREFIX PROGRAM [ARGS...]
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-wine-run.sh: xvfb-run is missing (scripts/deps.sh windows)" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  "$0/wine-run.sh" "$@"; rc=$?
  "$0/wine-run.sh" "$1" --stop
  exit $rc' "$here" "$@"
