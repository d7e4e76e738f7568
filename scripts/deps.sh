#!/usr/bin/env bash
# Installs the Debian packages the project needs, non-interactively, and only
# those that are missing. Usage: scripts/deps.sh native|windows|all
set -euo pipefail

native=(g++ cmake ninja-build googletest libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev)
windows=(mingw-w64 wine64 xvfb xauth imagemagick xdotool x11-utils)

case "${1:-all}" in
  native) want=("${native[@]}") ;;
  windows) want=("${windows[@]}") ;;
  all) want=("${native[@]}" "${windows[@]}") ;;
  *) echo "usage: $0 native|windows|all" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
