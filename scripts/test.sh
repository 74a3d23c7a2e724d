#!/usr/bin/env bash
# The one test command: installs what is missing, configures a sanitizer build,
# builds and runs every test; then builds the engines and the life-cycle tests
# with ThreadSanitizer in a folder of their own and runs those (labels tsan and gwlink).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWITH_SANITIZERS=ON -DWITH_BENCH=OFF "$@"
cmake --build "$BUILD" -j "$(nproc)"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export QT_QPA_PLATFORM=offscreen
  cd "$BUILD"
  ctest --output-on-failure -j "$(nproc)" --timeout 600
)

# ThreadSanitizer: only what the tsan-labelled tests need, without the GUIs.
if [ "${SKIP_TSAN:-0}" != 1 ]; then
  TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_TSAN=ON -DWITH_GUI=OFF \
    -DWITH_BENCH=OFF
  cmake --build "$TSAN_BUILD" -j "$(nproc)" --target \
    common_tests platform_shm_tests relay_status_tests relay_cmpp_engine_tests relay_core_tests relay_journal_tests \
    gwlink_tests \
    mobrelay testgw e2e_life_tests e2e_durability_tests e2e_edges_tests e2e_late_tests e2e_longmsg_tests \
    e2e_refusals_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
  cd "$TSAN_BUILD"
  # The library's tests carry their own label, gwlink; the others are labelled tsan.
  ctest --output-on-failure -j "$(nproc)" --timeout 600 -L 'tsan|gwlink' -E '^gwlink_exports$'

fi
