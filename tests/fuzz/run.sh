#!/usr/bin/env bash
# Builds every fuzz target with clang (ASan + UBSan + libFuzzer) in its own
# build folder and runs each for N seconds on a copy of its seed corpus.
# Not part of CI (CI builds the targets and runs them over their seeds once).
#   tests/fuzz/run.sh [seconds per target] [target ...]
# Targets: relay_recv relay_decode gwlink_recv long_mo wap_push gbk settings form
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${1:-${FUZZ_SECONDS:-60}}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(relay_recv relay_decode gwlink_recv long_mo wap_push gbk settings form)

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
  -DKESTREL_FUZZ=ON
cmake --build "$BUILD" -j3 --target "${TARGETS[@]/#/fuzz_}"

status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/fuzz-corpus/$t"
  mkdir -p "$corpus"
  cp -n "$ROOT/tests/fuzz/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t: ${SECONDS_EACH}s"
  (cd "$BUILD" && "$BUILD/tests/fuzz/fuzz_$t" "$corpus" -max_total_time="$SECONDS_EACH" -max_len=8192 \
     -timeout=10 -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-$t-") || status=1
done
exit $status
