#!/usr/bin/env bash
# Builds the Debian packages mobrelay, libgwlink1, libgwlink-dev, gwsim,
# sendprobe and gatewayconsole (with their -dbgsym packages, .ddeb) from an
# optimised tree with debug information configured for /usr, checks them
# with lintian when it is installed, and prints the folder that holds them
# (the only line on standard output).
#   scripts/package.sh [OUT_DIR] [cmake options, e.g. -DWITH_GUI=OFF]
# BUILD_DIR (build-package) and JOBS (all cores) steer the build.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-packages}")
[ $# -gt 0 ] && shift
BUILD=${BUILD_DIR:-build-package}
{
  bash scripts/setup.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DWITH_TESTS=OFF -DWITH_BENCH=OFF -DWITH_SANITIZERS=OFF "$@"
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"
  rm -rf "$OUT" && mkdir -p "$OUT"
  cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT/.cpack"
  mv "$OUT/.cpack"/*.deb "$OUT/.cpack"/*.ddeb "$OUT"/
  rm -rf "$OUT/.cpack"
  ls -l "$OUT"
  if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$OUT"/*.deb "$OUT"/*.ddeb || true
  fi
} >&2
echo "$OUT"
