#!/usr/bin/env bash
# Builds the benchmarks in a release build folder of their own and runs them
# (bench/README.md says what each measures).
# The load benchmarks compare against a bare peer measured in the same run;
# ado_layer runs on a private MariaDB server started (and stopped) here.
# Environment: GWLINK_N, RELAY_N, ADO_ROWS set the sizes.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BENCH_BUILD_DIR:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWITH_BENCH=ON -DWITH_TESTS=OFF -DWITH_GUI=OFF -DWITH_SANITIZERS=OFF >/dev/null
cmake --build "$BUILD" --target relay_cmpp_bench longmo_store_bench journal_bench gwlink_load gwlink_memory relay_connection ado_layer testgw -j3
echo "cores (nproc): $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bench/relay_cmpp_bench" --benchmark_min_time=0.5 "$@"
"$BUILD/bench/longmo_store_bench" --benchmark_min_time=0.5
"$BUILD/bench/journal_bench" --benchmark_min_time=0.5
"$BUILD/bench/gwlink_load" --n "${GWLINK_N:-50000}"
"$BUILD/bench/gwlink_memory"
"$BUILD/bench/relay_connection" --testgw "$BUILD/tools/testgw/testgw" --n "${RELAY_N:-50000}"
"$BUILD/bench/relay_connection" --testgw "$BUILD/tools/testgw/testgw" --n "${RELAY_N:-50000}" --bare-burst 0
# With the specified 100 ms retry of a submit that finds no free connection.
"$BUILD/bench/relay_connection" --testgw "$BUILD/tools/testgw/testgw" --n 200 --retry-ms 100

DBDIR=$(mktemp -d /tmp/kestrel-ado-bench.XXXXXX)
trap 'bash "$ROOT/tests/mariadb/mariadb-private.sh" stop "$DBDIR" >/dev/null 2>&1 || true; rm -rf "$DBDIR"' EXIT
bash "$ROOT/tests/mariadb/mariadb-private.sh" start "$DBDIR" >/dev/null
eval "$(bash "$ROOT/tests/mariadb/mariadb-private.sh" env "$DBDIR")"
"$BUILD/bench/ado_layer" --dsn "$KESTREL_TEST_DSN" --user "$KESTREL_TEST_DB_USER" --rows "${ADO_ROWS:-5000}"

if [ "${BENCH_E2E:-0}" = 1 ]; then "$ROOT/bench/e2e/run.sh"; fi  # end-to-end relay run (~8 min)
