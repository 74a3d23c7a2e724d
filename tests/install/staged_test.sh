#!/usr/bin/env bash
# cmake --install into a staging folder: the tree it lays out, the library's
# headers, pkg-config file and CMake package used from outside the source tree
# (a program built by each route logs in to the test gateway and submits), and
# mobrelay install from the installed place.
#   staged_test.sh BUILD WORK TESTGW GUI(ON|OFF) PREFIX LIBDIR OPTDIR UNITDIR "EXTRA_CXXFLAGS"
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$1 work=$2 testgw=$3 gui=$4 prefix=$5 libdir=$6 optdir=$7 unitdir=$8 cxxflags=${9:-}

rm -rf "$work" && mkdir -p "$work"
stage=$work/stage
trap 'stop_testgw' EXIT
if ! DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1
fi
P=$stage$prefix
O=$stage$optdir
lib=$P/$libdir

# --- the tree ---------------------------------------------------------------
check "relay executable" test -x "$O/mobrelay/mobrelay"
check "versioned library" test -f "$(echo "$lib"/libgwlink.so.1.*)"
check "unit file" test -f "$stage$unitdir/mobrelay.service"
check "unit starts the installed relay" grep -qx "ExecStart=$optdir/mobrelay/mobrelay run" "$stage$unitdir/mobrelay.service"
check "unit runs in the relay's folder" grep -qx "WorkingDirectory=$optdir/mobrelay" "$stage$unitdir/mobrelay.service"
for f in mysql/01_tables.sql mysql/03_procedures.sql mssql/03_procedures.sql oracle/03_procedures.sql README.md; do
  check "database script $f" test -s "$P/share/mobrelay/db/$f"
done
check "libgwlink.so.1 -> versioned file" test "$(readlink "$lib/libgwlink.so.1")" = "$(basename "$lib"/libgwlink.so.1.*)"
check "libgwlink.so -> libgwlink.so.1" test "$(readlink "$lib/libgwlink.so")" = libgwlink.so.1
check "SONAME libgwlink.so.1" grep -q 'SONAME.*\[libgwlink\.so\.1\]' <(readelf -d "$lib/libgwlink.so")
check "exports of the installed library" sh "$here/../../gwlink/tests/check_exports.sh" nm "$lib/libgwlink.so"
for f in gwlinkConfig.cmake gwlinkConfigVersion.cmake gwlinkTargets.cmake; do
  check "CMake package $f" test -f "$lib/cmake/gwlink/$f"
done
check "gwlink.pc names the prefix" grep -qx "prefix=$prefix" "$lib/pkgconfig/gwlink.pc"

# --- headers: all under gwlink/, each compiles alone --------------------------
headers=("$P"/include/gwlink/*.h)
check "headers installed" test "${#headers[@]}" -ge 9
for h in TCPSocket.h MD5.h gwlink.h Cmpp.h CmppClient.h CmppServer.h; do check "header $h" test -f "$P/include/gwlink/$h"; done
check "no header reaches outside gwlink/" bash -c "! grep -n '#include \"' $P/include/gwlink/*.h | grep -v '#include \"gwlink/'"
for h in "${headers[@]}"; do
  check "$(basename "$h") compiles on its own (C++17)" \
    bash -c "cd '$work' && echo '#include <gwlink/$(basename "$h")>' | c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I'$P/include' -x c++ -"
done

# --- a program outside the tree, by both routes -------------------------------
export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$lib/pkgconfig
check "pkg-config version" test "$(pkg-config --modversion gwlink)" = "$(sed -n 's/^Version: //p' "$lib/pkgconfig/gwlink.pc")"
# shellcheck disable=SC2046,SC2086
if c++ -std=c++17 $cxxflags "$here/consumer/main.cpp" $(pkg-config --cflags --libs gwlink) -o "$work/consumer_pc" \
     >"$work/pc.log" 2>&1; then ok; else cat "$work/pc.log"; bad "build through pkg-config"; fi
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR
if cmake -S "$here/consumer" -B "$work/consumer_cmake" -G Ninja -DCMAKE_PREFIX_PATH="$P" \
     -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >"$work/cmake.log" 2>&1 &&
   cmake --build "$work/consumer_cmake" >>"$work/cmake.log" 2>&1; then ok; else cat "$work/cmake.log"; bad "build through find_package"; fi

if start_testgw "$testgw" "$work/gw"; then
  want=0
  for exe in "$work/consumer_pc" "$work/consumer_cmake/gwlink_consumer"; do
    [ -x "$exe" ] || continue
    check "$(basename "$exe") loads the staged library" \
      grep -q "$lib/libgwlink.so.1" <(LD_LIBRARY_PATH=$lib ldd "$exe")
    if LD_LIBRARY_PATH=$lib "$exe" "$GW_PORT" SP0001 S3cret >"$exe.out" 2>&1; then ok; else cat "$exe.out"; bad "$exe run"; fi
    want=$((want + 1))
    check "gateway saw submit $want" test "$(submits_seen "$work/gw")" -eq "$want"
  done
  stop_testgw
else
  bad "testgw start"
fi

# --- mobrelay install from the installed place (built-in service manager) ----
export KESTREL_SERVICE_ROOT=$work/services
mkdir -p "$KESTREL_SERVICE_ROOT"
check "mobrelay install" "$O/mobrelay/mobrelay" install >"$work/relay-install.log" 2>&1
check "service record names the installed relay" grep -qx "exec=$O/mobrelay/mobrelay" "$KESTREL_SERVICE_ROOT/mobrelay/service.conf"
check "mobrelay remove" "$O/mobrelay/mobrelay" remove >>"$work/relay-install.log" 2>&1

# --- the dialog programs ------------------------------------------------------
if [ "$gui" = ON ]; then
  for entry in gwsim:gwsim/gwsim:gwsim sendprobe:sendprobe/SendProbe:SendProbe gatewayconsole:mobrelay/GatewayConsole:GatewayConsole; do
    IFS=: read -r name exe link <<<"$entry"
    desktop=$P/share/applications/$name.desktop
    check "$name executable" test -x "$O/$exe"
    check "$name link in bin" test "$(readlink "$P/bin/$link")" = "$optdir/$exe"
    check "$name.desktop valid" desktop-file-validate "$desktop"
    check "$name.desktop starts the installed program" grep -qx "Exec=$optdir/$exe" "$desktop"
    check "$name.desktop icon name" grep -qx "Icon=$name" "$desktop"
    for key in 'Name\[zh_CN\]' 'Comment\[zh_CN\]'; do
      check "$name.desktop $key" grep -q "^$key=.*[^ -~]" "$desktop"  # in Chinese
    done
    check "$name 48-pixel icon" test -f "$P/share/icons/hicolor/48x48/apps/$name.png"
    # The console's log viewer names mobrelay.log from the current folder.
    [ "$name" = gatewayconsole ] && check "$name.desktop runs in the relay's folder" grep -qx "Path=$optdir/mobrelay" "$desktop"
    icons=("$P"/share/icons/hicolor/*/apps/"$name".png)
    check "$name icons" test -f "${icons[0]}"
    for icon in "${icons[@]}"; do
      size=$(basename "$(dirname "$(dirname "$icon")")")  # 32x32
      check "$icon is a ${size} PNG" grep -q "PNG image data, ${size/x/ x }," <(file "$icon")
    done
  done
fi
finish
