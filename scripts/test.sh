#!/usr/bin/env bash
# Builds every preset and runs every test: the default build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build, a bounded fuzzing run of the firmware file parser (clang), and the
# Windows binaries under Wine. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh all || exit 1

jobs=$(nproc)
failed=()
summaries=()

run_preset() {
  local preset=$1 log started=$SECONDS
  log=$(mktemp)
  echo "=== preset $preset"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset (build)"); return
  fi
  local built=$SECONDS
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  summaries+=("$preset: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1) (build $((built - started)) s, tests $((SECONDS - built)) s)")
  rm -f "$log"
  [ "$rc" -eq 0 ] || failed+=("$preset")
}

for preset in default asan tsan; do run_preset "$preset"; done
echo "=== fuzz (firmware files, 30 s)"
started=$SECONDS
if scripts/fuzz.sh 30; then summaries+=("fuzz: no crash in 30 s ($((SECONDS - started)) s)"); else failed+=("fuzz"); fi
if [ -x scripts/test-windows.sh ]; then
  echo "=== windows"
  started=$SECONDS
  scripts/test-windows.sh || failed+=("windows")
  summaries+=("windows: $((SECONDS - started)) s")
fi

echo
printf '%s\n' "${summaries[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test runs passed"
