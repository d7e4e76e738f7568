#!/usr/bin/env bash
# Builds the firmware-file fuzz target with clang (libFuzzer, AddressSanitizer)
# in build-fuzz/, makes seed files with kxfw, and runs the target for a
# bounded time. Usage: scripts/fuzz.sh [SECONDS]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKX_SANITIZE=address,fuzzer-no-link -DKX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_firmware_file kxfw

# Seeds: plain and enciphered files of several products and sizes.
seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"
for size in 0 1 7 64 1000 3001; do
  head -c "$size" /dev/zero | tr '\0' '\132' >"$seeds/image-$size.bin"
  for product in 1 4 10 23; do
    "$build/bin/kxfw" make --product "$product" --version "$size" --in "$seeds/image-$size.bin" \
      --out "$seeds/p$product-$size.fw" 2>/dev/null
    "$build/bin/kxfw" make --product "$product" --version "$size" --in "$seeds/image-$size.bin" \
      --out "$seeds/p$product-$size-z.fw" --encipher 2>/dev/null
  done
  rm "$seeds/image-$size.bin"
done

# -rss_limit_mb: the simulated machine keeps its own threads and pools.
"$build/bin/fuzz_firmware_file" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds"
