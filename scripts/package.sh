#!/usr/bin/env bash
# Builds the Debian packages mobrelay, libgwlink1, libgwlink-dev, gwsim,
# sendprobe and gatewayconsole from a Release tree configured for /usr, and
# prints the folder that holds them (the only line on standard output).
#   scripts/package.sh [OUT_DIR] [cmake options, e.g. -DWITH_GUI=OFF]
# BUILD_DIR (build-package) and JOBS (all cores) steer the build.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-packages}")
[ $# -gt 0 ] && shift
BUILD=${BUILD_DIR:-build-package}
{
  bash scripts/setup.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DWITH_TESTS=OFF -DWITH_BENCH=OFF -DWITH_SANITIZERS=OFF "$@"
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"
  rm -rf "$OUT" && mkdir -p "$OUT"
  cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT/.cpack"
  mv "$OUT/.cpack"/*.deb "$OUT"/
  rm -rf "$OUT/.cpack"
  ls -l "$OUT"
} >&2
echo "$OUT"
