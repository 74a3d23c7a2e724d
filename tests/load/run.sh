#!/usr/bin/env bash
# Runs the test suite while every core is kept busy, the way a build machine
# shared with other builds runs it, and prints the tests that failed.
#
#   tests/load/run.sh                 the sanitizer build (build-test) and then
#                                     the ThreadSanitizer stage (build-tsan)
#   tests/load/run.sh -L 'gwlink|tsan' only tests with these labels, both stages
#   tests/load/run.sh --stage tsan    one stage only (test or tsan)
#   tests/load/run.sh --pin 3         the gwlink- and tsan-labelled tests of the
#                                     ThreadSanitizer build, all on core 3, which
#                                     one busy loop keeps busy as well
#   tests/load/run.sh --runs 3        three runs in a row; stops at the first that fails
#
# Options: --jobs N (parallel tests, default: the number of cores the tests
# may use), --no-build.
# The load is stress-ng when installed (INSTALL_STRESS=1 installs it), else
# one shell busy loop per core. Logs go to $LOAD_LOGS (default build-load-logs).
# Exit status: 0 when every run passed.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

STAGE=all
LABELS=""
PIN=""
RUNS=1
JOBS=""
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --stage) STAGE=$2; shift 2 ;;
    -L) LABELS=$2; shift 2 ;;
    --pin) PIN=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h | --help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$STAGE" in all | test | tsan) ;; *) echo "run.sh: --stage is all, test or tsan" >&2; exit 2 ;; esac
if [ -n "$PIN" ]; then
  STAGE=tsan
  LABELS=${LABELS:-gwlink|tsan}
fi
# Pinned, as many at once as there are cores to run on, as the test command
# would run them there (nproc counts only the cores a process may use).
if [ -n "$PIN" ]; then JOBS=${JOBS:-$(taskset -c "$PIN" nproc)}; fi
JOBS=${JOBS:-$(nproc)}
TEST_BUILD=${BUILD_DIR:-build-test}
TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
LOGS=${LOAD_LOGS:-$ROOT/build-load-logs}
mkdir -p "$LOGS"

if [ "${INSTALL_STRESS:-0}" = 1 ] && ! command -v stress-ng >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q stress-ng
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The same two configurations as scripts/test.sh; built before the load
# starts, so that the load falls on the tests alone.
build() {
  if [ "$STAGE" != tsan ]; then
    cmake -S . -B "$TEST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWITH_SANITIZERS=ON -DWITH_BENCH=OFF \
      "${LAUNCHER[@]}" >/dev/null || return 1
    cmake --build "$TEST_BUILD" -j "$(nproc)" || return 1
  fi
  if [ "$STAGE" != test ]; then
    cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_TSAN=ON -DWITH_GUI=OFF \
      -DWITH_BENCH=OFF "${LAUNCHER[@]}" >/dev/null || return 1
    cmake --build "$TSAN_BUILD" -j "$(nproc)" --target \
      common_tests platform_shm_tests relay_status_tests relay_cmpp_engine_tests relay_core_tests \
      relay_journal_tests gwlink_tests mobrelay testgw e2e_life_tests e2e_durability_tests || return 1
  fi
}

LOAD_PIDS=()
start_load() {
  local cores=$1 pin=$2 i
  if command -v stress-ng >/dev/null; then
    if [ -n "$pin" ]; then
      taskset -c "$pin" stress-ng --cpu 1 --cpu-method loop --timeout 0 --quiet &
    else
      stress-ng --cpu "$cores" --cpu-method loop --timeout 0 --quiet &
    fi
    LOAD_PIDS+=($!)
    return
  fi
  for ((i = 0; i < cores; i++)); do
    if [ -n "$pin" ]; then
      taskset -c "$pin" bash -c 'while :; do :; done' &
    else
      bash -c 'while :; do :; done' &
    fi
    LOAD_PIDS+=($!)
  done
}
stop_load() {
  local p
  for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  LOAD_PIDS=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# One ctest stage under load; prints the failed tests with their output.
run_stage() {
  local name=$1 dir=$2 log=$3 labels=$4
  shift 4
  local args=(--output-on-failure -j "$JOBS" --timeout 600 "$@")
  if [ -n "$labels" ]; then args+=(-L "$labels"); fi
  local pin=()
  if [ -n "$PIN" ]; then pin=(taskset -c "$PIN"); fi
  echo "== $name: ctest ${args[*]} ${PIN:+(pinned to core $PIN)}"
  local start=$SECONDS rc
  (
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp}
    export QT_QPA_PLATFORM=offscreen
    cd "$dir" && "${pin[@]}" ctest "${args[@]}"
  ) >"$log" 2>&1
  rc=$?
  grep -E '^[0-9]+% tests passed' "$log"
  if [ $rc -ne 0 ]; then
    echo "-- $name failed after $((SECONDS - start)) s; failures:"
    sed -n '/^The following tests FAILED:/,$p' "$log"
    # What each failed: the assertions and sanitizer reports in the tests' output.
    grep -E -A4 ': Failure$|^(==[0-9]+==)?ERROR: |^WARNING: ThreadSanitizer|terminate called' "$log" | head -120
    echo "-- whole log: $log"
  else
    echo "-- $name passed in $((SECONDS - start)) s"
  fi
  return $rc
}

if [ "$BUILD" = 1 ]; then build || { echo "run.sh: the build failed" >&2; exit 1; }; fi

status=0
for ((run = 1; run <= RUNS; run++)); do
  stamp=$(date +%H%M%S)
  load="$(nproc) busy cores"
  if [ -n "$PIN" ]; then load="one busy loop on core $PIN"; fi
  echo "=== run $run of $RUNS ($(date -u +%H:%M:%S) UTC, load: $load)"
  if [ -n "$PIN" ]; then start_load 1 "$PIN"; else start_load "$(nproc)" ""; fi
  failed=0
  if [ "$STAGE" != tsan ]; then
    run_stage "sanitizer build" "$TEST_BUILD" "$LOGS/test-$stamp.log" "$LABELS" || failed=1
  fi
  if [ "$STAGE" != test ]; then
    # That build holds only what the tsan- and gwlink-labelled tests need.
    run_stage "ThreadSanitizer stage" "$TSAN_BUILD" "$LOGS/tsan-$stamp.log" "${LABELS:-tsan|gwlink}" \
      -E '^gwlink_exports$' || failed=1
  fi
  stop_load
  if [ $failed -ne 0 ]; then
    echo "=== run $run failed"
    status=1
    break
  fi
  echo "=== run $run passed"
done
exit $status
