#!/usr/bin/env bash
# Builds the RecvSmgMsg fuzz target with clang (ASan + UBSan + libFuzzer) in
# its own build folder and runs it for 60 seconds (FUZZ_SECONDS to change).
# Not part of CI.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_TO_RUN="${FUZZ_SECONDS:-60}"

if ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
fi
CLANG="$(command -v clang-14 || command -v clang)"
CLANGXX="$(command -v clang++-14 || command -v clang++)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DWITH_SANITIZERS=ON -DWITH_GUI=OFF -DWITH_BENCH=OFF -DWITH_TESTS=OFF \
  -DRELAY_CMPP_FUZZ=ON
cmake --build "$BUILD" --target relay_cmpp_fuzz -j3

CORPUS="$BUILD/fuzz-corpus"
mkdir -p "$CORPUS"
cp -n "$ROOT"/tests/fuzz/seeds/* "$CORPUS"/ 2>/dev/null || true
cd "$BUILD"
exec "$BUILD/relay/cmpp/relay_cmpp_fuzz" "$CORPUS" \
  -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -print_final_stats=1
