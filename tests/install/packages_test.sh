#!/usr/bin/env bash
# The Debian packages of this build: their names, contents and computed
# dependencies as dpkg-deb shows them, and an install and removal in a scratch
# root with dpkg --root (maintainer scripts run chrootless and leave the
# running system alone).
#   packages_test.sh BUILD WORK GUI(ON|OFF) VERSION LIBDIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$1 work=$2 gui=$3 version=$4 libdir=$5

rm -rf "$work" && mkdir -p "$work"
# Quicker compression than the release packages'; the contents are the same.
cat >"$work/cpack.cmake" <<CFG
include("$build/CPackConfig.cmake")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
CFG
if ! cpack --config "$work/cpack.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1
fi

pkgs=(mobrelay libgwlink1 libgwlink-dev)
[ "$gui" = ON ] && pkgs+=(gwsim sendprobe gatewayconsole)
declare -A deb
for p in "${pkgs[@]}"; do
  f=("$work/out/${p}_${version}-1_"*.deb)
  if [ -f "${f[0]}" ]; then deb[$p]=${f[0]}; ok; else bad "package $p built"; fi
done
check "no other package" test "$(ls "$work/out"/*.deb | wc -l)" -eq "${#pkgs[@]}"
[ "$failed" -eq 0 ] || { finish; exit 1; }

field() { dpkg-deb --field "${deb[$1]}" "$2"; }
has_file() { dpkg-deb --contents "${deb[$1]}" | awk '{print $6}' | grep -qx "./${2#/}"; }
depends_on() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -q "^$2\( \|$\)"; }

# --- names, contents, dependencies --------------------------------------------
for p in "${pkgs[@]}"; do
  check "$p: Package field" test "$(field "$p" Package)" = "$p"
  check "$p: Version field" test "$(field "$p" Version)" = "$version-1"
  check "$p: description" test -n "$(field "$p" Description)"
done
L=usr/$libdir
check "libgwlink1: versioned library" bash -c "dpkg-deb --contents '${deb[libgwlink1]}' | grep -q '^-.* ./$L/libgwlink\.so\.1\.[0-9.]*$'"
check "libgwlink1: SONAME link" has_file libgwlink1 "$L/libgwlink.so.1"
check "libgwlink1: no development link" bash -c "! dpkg-deb --contents '${deb[libgwlink1]}' | grep -q 'libgwlink\.so -> '"
check "libgwlink1: shlibs" grep -qx "libgwlink 1 libgwlink1 (>= $version-1)" <(dpkg-deb --info "${deb[libgwlink1]}" shlibs)
check "libgwlink1: depends on libc6" depends_on libgwlink1 libc6
check "libgwlink1: depends on libstdc++6" depends_on libgwlink1 'libstdc++6'
for f in usr/include/gwlink/gwlink.h usr/include/gwlink/TCPSocket.h usr/include/gwlink/MD5.h "$L/libgwlink.so" \
         "$L/pkgconfig/gwlink.pc" "$L/cmake/gwlink/gwlinkConfig.cmake" "$L/cmake/gwlink/gwlinkTargets.cmake"; do
  check "libgwlink-dev: $f" has_file libgwlink-dev "$f"
done
check "libgwlink-dev: needs exactly this libgwlink1" depends_on libgwlink-dev "libgwlink1 (= $version-1)"
check "libgwlink-dev: gwlink.pc for /usr" grep -qx 'prefix=/usr' <(dpkg-deb --fsys-tarfile "${deb[libgwlink-dev]}" | tar -xOf - "./$L/pkgconfig/gwlink.pc")
for f in opt/kestrelsoft/mobrelay/mobrelay lib/systemd/system/mobrelay.service usr/share/mobrelay/db/mysql/03_procedures.sql; do
  check "mobrelay: $f" has_file mobrelay "$f"
done
for d in libc6 'libpoco.*' 'libodbc.*'; do check "mobrelay: depends on $d" depends_on mobrelay "$d"; done
check "mobrelay: own libgwlink not needed" bash -c "! dpkg-deb --field '${deb[mobrelay]}' Depends | grep -q libgwlink"
for s in postinst prerm postrm; do
  check "mobrelay: $s" bash -c "dpkg-deb --info '${deb[mobrelay]}' $s >/dev/null"
done
check "mobrelay: the package never starts the relay" bash -c "! dpkg-deb --info '${deb[mobrelay]}' postinst | grep -Eq 'systemctl.* (start|restart)|enable --now'"
if [ "$gui" = ON ]; then
  check "gwsim: depends on libgwlink1" depends_on gwsim libgwlink1
  check "gwsim: depends on Qt widgets" depends_on gwsim 'libqt6widgets6'
  check "sendprobe: depends on Qt widgets" depends_on sendprobe 'libqt6widgets6'
  check "sendprobe: depends on ODBC" depends_on sendprobe 'libodbc.*'
  check "gatewayconsole: depends on Qt WebEngine" depends_on gatewayconsole 'libqt6webenginewidgets6'
  check "gatewayconsole: recommends mobrelay" grep -q "mobrelay (= $version-1)" <(field gatewayconsole Recommends)
  for e in gwsim:opt/kestrelsoft/gwsim/gwsim sendprobe:opt/kestrelsoft/sendprobe/SendProbe \
           gatewayconsole:opt/kestrelsoft/mobrelay/GatewayConsole; do
    p=${e%%:*}
    check "$p: ${e#*:}" has_file "$p" "${e#*:}"
    check "$p: menu entry" has_file "$p" "usr/share/applications/$p.desktop"
    check "$p: icon" bash -c "dpkg-deb --contents '${deb[$p]}' | grep -q './usr/share/icons/hicolor/.*/apps/$p.png'"
  done
fi
# Files belong to one package each (folders may be shared).
dups=$(for p in "${pkgs[@]}"; do dpkg-deb --contents "${deb[$p]}" | grep -v '^d' | awk '{print $6}'; done | sort | uniq -d)
check "no file in two packages: $dups" test -z "$dups"

# --- a scratch root ----------------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
  local run=() 
  if [ "$(id -u)" -ne 0 ]; then run=(fakeroot); set -- --force-not-root "$@"; fi
  "${run[@]}" dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
unit_before=$(ls -l /lib/systemd/system/mobrelay.service /etc/systemd/system/mobrelay.service 2>&1)
files=()
for p in "${pkgs[@]}"; do files+=("${deb[$p]}"); done
if dpkg_root -i "${files[@]}" >"$work/dpkg-install.log" 2>&1; then ok; else cat "$work/dpkg-install.log"; bad "dpkg --root -i"; fi
for p in "${pkgs[@]}"; do
  check "$p installed in the scratch root" grep -q "^ii  $p " <(dpkg --root="$root" -l 2>/dev/null)
done
check "relay in the scratch root" test -x "$root/opt/kestrelsoft/mobrelay/mobrelay"
check "unit in the scratch root" test -f "$root/lib/systemd/system/mobrelay.service"
check "library links in the scratch root" test -L "$root/$L/libgwlink.so.1"
[ "$gui" = ON ] && check "gwsim link in the scratch root" test "$(readlink "$root/usr/bin/gwsim")" = /opt/kestrelsoft/gwsim/gwsim
if dpkg_root --purge "${pkgs[@]}" >"$work/dpkg-remove.log" 2>&1; then ok; else cat "$work/dpkg-remove.log"; bad "dpkg --root --purge"; fi
check "relay gone from the scratch root" test ! -e "$root/opt/kestrelsoft/mobrelay/mobrelay"
check "library gone from the scratch root" test ! -e "$root/$L/libgwlink.so.1"
check "the running system's units untouched" test "$unit_before" = "$(ls -l /lib/systemd/system/mobrelay.service /etc/systemd/system/mobrelay.service 2>&1)"
finish
