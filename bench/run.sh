#!/usr/bin/env bash
# Builds the benchmarks in a release build folder of their own and runs them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWITH_BENCH=ON -DWITH_TESTS=OFF -DWITH_GUI=OFF -DWITH_SANITIZERS=OFF >/dev/null
cmake --build "$BUILD" --target relay_cmpp_bench longmo_store_bench -j3
echo "cores (nproc): $(nproc)"
"$BUILD/bench/relay_cmpp_bench" --benchmark_min_time=0.5 "$@"
"$BUILD/bench/longmo_store_bench" --benchmark_min_time=0.5
if [ "${BENCH_E2E:-0}" = 1 ]; then "$ROOT/bench/e2e/run.sh"; fi  # end-to-end relay run (~8 min)
