#!/usr/bin/env bash
# Starts the test application (kx_sdk_api_lib_testapp_x64.exe) under Wine,
# against the stand-in SDK library beside it, in its own Wine prefix
# (build-win/wineprefix-gui).
#
#   scripts/run.sh --app                       with $DISPLAY set: the window opens on it
#   scripts/run.sh --app --screenshot FILE     on a virtual display (Xvfb): waits for the window
#                                              (at first the start-up question), saves it to FILE
#   scripts/run.sh --app --keys "n F5" --screenshot FILE
#                                              sends those keys to the program's windows in turn
#                                              (xdotool key names) before the screenshot
#
# Nothing is answered unless --keys says so. Without $DISPLAY, --screenshot is
# implied (build-win/app-screenshot.png). With a screenshot the program is
# ended afterwards; the virtual display's number is printed, so the question
# can also be answered from outside (DISPLAY=:N xdotool key n) meanwhile.
set -u  # no -e: the window probes below fail on purpose while they wait
cd "$(dirname "$0")/.."

screenshot="" keys=""
while [ $# -gt 0 ]; do
  case "$1" in
    --screenshot) screenshot=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    *) echo "usage: $0 [--keys \"KEY ...\"] [--screenshot FILE]" >&2; exit 2 ;;
  esac
done
[ -z "${DISPLAY:-}" ] && [ -z "$screenshot" ] && screenshot=build-win/app-screenshot.png

scripts/deps.sh windows || exit 1
cmake --preset windows >/dev/null || exit 1
cmake --build --preset windows --target kx_sdk_api_lib_testapp_x64 kx_api_lib_x64 || exit 1
prefix=$PWD/build-win/wineprefix-gui
program=build-win/bin/kx_sdk_api_lib_testapp_x64.exe

if [ -z "$screenshot" ]; then
  exec scripts/wine-run.sh "$prefix" "$program"
fi

# A virtual display on a free number (Xvfb picks it and tells it back).
fifo=$(mktemp -u) && mkfifo "$fifo" || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
export DISPLAY=:$number
echo "virtual display $DISPLAY" >&2
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  scripts/wine-run.sh "$prefix" --stop
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT

scripts/wine-run.sh "$prefix" "$program" >/dev/null 2>&1 &
app=$!

# The program's newest window whose title begins like its own, once it is
# mapped; waits as long as Wine takes (a new prefix is made first), at most
# two minutes.
newest_window() { xdotool search --onlyvisible --name '^KX SDK: API-LIB' 2>/dev/null | tail -n 1; }
wait_for() {
  local deadline=$((SECONDS + 120))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { echo "run-app: timed out waiting for the program" >&2; exit 1; }
    kill -0 "$app" 2>/dev/null || { echo "run-app: the program ended" >&2; exit 1; }
    sleep 0.2
  done
}
# A window's place on the screen as WxH+X+Y (empty when it is gone).
geometry() {
  xwininfo -id "$1" 2>/dev/null |
    awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
         END {if (w) printf "%sx%s+%s+%s", w, h, x, y}'
}
# A window's picture as PNG, taken from the screen (a window that goes away
# meanwhile gives nothing rather than a wait).
grab() {
  local g
  g=$(geometry "$1")
  [ -n "$g" ] && import -window root -crop "$g" +repage png:- 2>/dev/null
}
# The test window (not the start-up question): wider than 600 pixels.
main_window() {
  local w g
  for w in $(xdotool search --onlyvisible --name '^KX SDK: API-LIB' 2>/dev/null); do
    g=$(geometry "$w")
    [ -n "$g" ] && [ "${g%%x*}" -gt 600 ] && { echo "$w"; return; }
  done
}
drawn() { w=$(newest_window); [ -n "$w" ] && [ "$(grab "$w" | convert - -format '%k' info: 2>/dev/null)" != 1 ]; }
# Green ink in cells of the status line (row 40), as a fraction.
status_ink() {
  local g width height
  g=$(geometry "$1"); width=${g%%x*}; height=${g#*x}; height=${height%%+*}
  local cw=$((width / 113)) ch=$((height / 47))
  grab "$1" | convert - -crop "$(($3 * cw))x${ch}+$(($2 * cw))+$((40 * ch))" +repage \
    -fuzz 25% -fill white -opaque 'rgb(0,160,0)' -fill black +opaque white -format '%[fx:mean]' info: 2>/dev/null
}
# The SDK answered: "SDK STATUS: OK" and nothing after it.
sdk_ready() {
  local w
  w=$(main_window)
  [ -n "$w" ] && awk -v ok="$(status_ink "$w" 15 2)" -v after="$(status_ink "$w" 17 4)" \
    'BEGIN { exit !(ok > 0.05 && after == 0) }'
}
# The window below the header (whose clock blinks) as a checksum.
page_of() {
  local g width height
  g=$(geometry "$1"); width=${g%%x*}; height=${g#*x}; height=${height%%+*}
  grab "$1" | convert - -crop "${width}x$((height * 34 / 47))+0+$((height * 3 / 47))" rgb:- 2>/dev/null | md5sum
}
wait_for drawn

ready=0
for key in $keys; do
  main=$(main_window)
  if [ -n "$main" ]; then
    # Keys for the test window go once the SDK has answered (before, the
    # pages they would open are not available yet and the key does nothing).
    [ $ready = 1 ] || wait_for sdk_ready
    ready=1
    before=$(page_of "$main")
    xdotool key --window "$main" "$key" 2>/dev/null
    page_changed() { [ "$(page_of "$main")" != "$before" ]; }
    wait_for page_changed
  else
    # An answer to the start-up question: the question goes, the test window
    # comes (or, for Cancel, the program ends).
    w=$(newest_window)
    xdotool key --window "$w" "$key" 2>/dev/null
    window_up() { [ -n "$(main_window)" ]; }
    wait_for window_up
  fi
done
if [ $ready = 0 ] && [ -n "$(main_window)" ]; then wait_for sdk_ready; fi

mkdir -p "$(dirname "$screenshot")"
shown=$(main_window)
grab "${shown:-$(newest_window)}" >"$screenshot" || { echo "run-app: no window to take" >&2; exit 1; }
echo "saved $screenshot" >&2
