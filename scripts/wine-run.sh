#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (never the user's own).
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run a program (creates the prefix on first use)
#   wine-run.sh PREFIX --init              create the prefix if it does not exist yet
#   wine-run.sh PREFIX --start             keep a wine server and its services running
#   wine-run.sh PREFIX --stop              stop the prefix's wine server
# Wine's own diagnostics stay off unless WINEDEBUG is set by the caller.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARGS...] | PREFIX --init|--start|--stop" >&2; exit 2; }
prefix=$1; shift
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko prompts: the prefix serves console and GUI test programs only.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

find_tool() {
  local name
  for name in "$@"; do
    command -v "$name" 2>/dev/null && return 0
    [ -x "/usr/lib/wine/$name" ] && { echo "/usr/lib/wine/$name"; return 0; }
  done
  echo "wine-run.sh: none of $* found (scripts/deps.sh windows installs them)" >&2
  return 1
}
wine=$(find_tool wine64 wine)
wineserver=$(find_tool wineserver wineserver64)

init_prefix() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  # Several tests may start at once on a fresh tree: one of them creates it.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
    # Windows can be created without an X display too (Wine's null driver);
    # with a display (Xvfb) the X11 driver is taken.
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: could not create $WINEPREFIX" >&2; return 1; }
  fi
  flock -u 9
}

# Wine's helper processes (services, device hosts, the desktop) outlive the
# program and inherit its standard handles; a test runner that reads the
# program's output to its end would wait for them. So they never get the
# caller's handles: the program writes to a file that is copied out after it.
run_program() {
  local out rc
  out=$(mktemp)
  "$wine" "$@" </dev/null >"$out" 2>&1 && rc=0 || rc=$?
  cat "$out"
  rm -f "$out"
  return "$rc"
}

case "$1" in
  --init) init_prefix ;;
  --start)
    init_prefix || exit 1
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1 ;;
  --stop) "$wineserver" -k 2>/dev/null || true ;;
  *) init_prefix && run_program "$@" ;;
esac
