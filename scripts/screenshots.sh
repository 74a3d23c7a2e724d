#!/usr/bin/env bash
# Renders every window of gwsim, SendProbe and GatewayConsole offscreen into
# PNG files and prints the folder that holds them.
#   scripts/screenshots.sh [build-folder] [output-folder]
# The build folder (default: build) is configured when it is not yet, and
# the three renderers are built in it; the pictures go to the output folder
# (default: <build-folder>/screenshots).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
out="${2:-$build/screenshots}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j3 --target gwsim_screenshots SendProbe_screenshots GatewayConsole_screenshots >/dev/null

mkdir -p "$out"
rm -f "$out"/*.png
export QT_QPA_PLATFORM=offscreen
status=0
for renderer in gwsim/gwsim_screenshots sendprobe/SendProbe_screenshots console/GatewayConsole_screenshots; do
  if ! "$build/$renderer" "$out" >"$out/${renderer##*/}.log" 2>&1; then
    echo "screenshots: $renderer failed, see $out/${renderer##*/}.log" >&2
    status=1
  fi
done
# The dialog programs on a 1000 px tall screen at scale factor 2.
mkdir -p "$out/scaled"
rm -f "$out/scaled"/*.png
for renderer in gwsim/gwsim_screenshots sendprobe/SendProbe_screenshots; do
  if ! "$build/$renderer" "$out/scaled" --scaled >"$out/scaled/${renderer##*/}.log" 2>&1; then
    echo "screenshots: $renderer --scaled failed, see $out/scaled/${renderer##*/}.log" >&2
    status=1
  fi
done
echo "$out"
exit $status
