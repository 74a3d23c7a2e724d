#!/usr/bin/env bash
# The Debian packages of this build: their names, contents and computed
# dependencies as dpkg-deb shows them, Debian's own checks (lintian), the
# unit's exposure (systemd-analyze security), and an install and purge in a
# scratch root with dpkg --root (maintainer scripts run chrootless and leave
# the running system alone).
#   packages_test.sh BUILD WORK GUI(ON|OFF) VERSION LIBDIR PREFIX
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$1 work=$2 gui=$3 version=$4 libdir=$5 prefix=${6:-/usr}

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
# Stripped programs, their symbols in a -dbgsym package each.
for p in "${pkgs[@]}"; do
  [ "$p" = libgwlink-dev ] && continue
  f=("$work/out/${p}-dbgsym_${version}-1_"*.ddeb)
  check "$p-dbgsym built" test -f "${f[0]}"
done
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
check "mobrelay: the package never starts the relay" bash -c "! dpkg-deb --info '${deb[mobrelay]}' postinst | grep -Eq '(systemctl|deb-systemd-invoke).* (start|restart)|enable --now'"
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
for p in "${pkgs[@]}"; do
  check "$p: Maintainer with an address" grep -Eq '^[^<>]+ <[^@<> ]+@[^@<> ]+\.[a-z]+>$' <(field "$p" Maintainer)
  check "$p: copyright" has_file "$p" "usr/share/doc/$p/copyright"
  check "$p: changelog" has_file "$p" "usr/share/doc/$p/changelog.Debian.gz"
done
check "mobrelay: /usr/sbin/mobrelay" bash -c "dpkg-deb --contents '${deb[mobrelay]}' | grep -q ' ./usr/sbin/mobrelay -> /opt/kestrelsoft/mobrelay/mobrelay$'"
check "mobrelay: depends on adduser" depends_on mobrelay adduser
check "mobrelay: manual page" has_file mobrelay usr/share/man/man8/mobrelay.8.gz
check "libgwlink1: ldconfig trigger" grep -qx 'activate-noawait ldconfig' <(dpkg-deb --info "${deb[libgwlink1]}" triggers)
check "libgwlink1: symbols" grep -q '^libgwlink.so.1 libgwlink1 ' <(dpkg-deb --info "${deb[libgwlink1]}" symbols)
unit=$work/mobrelay.service
dpkg-deb --fsys-tarfile "${deb[mobrelay]}" | tar -xOf - ./lib/systemd/system/mobrelay.service >"$unit"
for line in User=mobrelay NoNewPrivileges=yes ProtectSystem=strict CapabilityBoundingSet= \
            "ReadWritePaths=/opt/kestrelsoft/mobrelay /etc/kestrelsoft/registry/HKLM"; do
  check "unit: $line" grep -qx "$line" "$unit"
done
if [ "$gui" = ON ]; then
  for e in gwsim:man1/gwsim.1 sendprobe:man1/SendProbe.1 gatewayconsole:man8/GatewayConsole.8; do
    check "${e%%:*}: manual page" has_file "${e%%:*}" "usr/share/man/${e#*:}.gz"
  done
  check "gwsim: starter settings" grep -qx 'servip=127.0.0.1' <(dpkg-deb --fsys-tarfile "${deb[gwsim]}" | tar -xOf - ./opt/kestrelsoft/gwsim/setting.ini.default)
  check "sendprobe: starter settings" grep -qx 'datasource=mobrelay' <(dpkg-deb --fsys-tarfile "${deb[sendprobe]}" | tar -xOf - ./opt/kestrelsoft/sendprobe/setting.ini.default)
fi

# --- Debian's checks -----------------------------------------------------------
# No error but the overridden ones. A tree configured for another prefix than
# /usr gives its programs a search path for the library (an error lintian is
# right about); that tag alone is waived here, and said so.
if command -v lintian >/dev/null; then
  waive=()
  if [ "$prefix" != /usr ]; then
    waive=(--suppress-tags custom-library-search-path)
    echo "lintian: custom-library-search-path waived (this tree is configured for $prefix, the packages for /usr)"
  fi
  lintian --tag-display-limit 0 "${waive[@]}" "$work/out"/*.deb "$work/out"/*.ddeb >"$work/lintian.log" 2>&1
  echo "lintian: $(grep -c '^E: ' "$work/lintian.log") errors, $(grep -c '^W: ' "$work/lintian.log") warnings"
  check "lintian: no error" bash -c "! grep '^E: ' '$work/lintian.log'"
  grep -E '^[EW]: ' "$work/lintian.log"
else
  echo "SKIP lintian: not installed (scripts/setup.sh installs it)"
fi
if command -v systemd-analyze >/dev/null && systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  exposure=$(cd "$work" && systemd-analyze security --offline=true --no-pager mobrelay.service 2>&1 |
             sed -n 's/.*Overall exposure level for mobrelay.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure ${exposure:-unknown}"
  check "unit exposure at most 4.5 (OK)" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 4.5) }'
else
  echo "SKIP systemd-analyze security: no systemd-analyze with --offline here"
fi

# Files belong to one package each (folders may be shared).
dups=$(for p in "${pkgs[@]}"; do dpkg-deb --contents "${deb[$p]}" | grep -v '^d' | awk '{print $6}'; done | sort | uniq -d)
check "no file in two packages: $dups" test -z "$dups"

# --- a scratch root ----------------------------------------------------------
root=$work/root
# /etc is there on every system; the rest the packages bring and take.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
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
check "mobrelay on PATH in the scratch root" test "$(readlink "$root/usr/sbin/mobrelay")" = /opt/kestrelsoft/mobrelay/mobrelay
check "machine key made at install" test "$(stat -c '%a %s' "$root/etc/kestrelsoft/machine.key" 2>&1)" = "600 32"
check "settings key made at install" test -d "$root/etc/kestrelsoft/registry/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters"
# What a relay that ran leaves: purge takes it all, and nothing else stays.
params=$root/etc/kestrelsoft/registry/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters
for f in mobrelay.log mobrelay.journal server.pem; do echo x >"$root/opt/kestrelsoft/mobrelay/$f"; done
for f in .values .lock .values.bad-Ab12Cd; do echo x >"$params/$f"; done
if dpkg_root --purge "${pkgs[@]}" >"$work/dpkg-remove.log" 2>&1; then ok; else cat "$work/dpkg-remove.log"; bad "dpkg --root --purge"; fi
left=$(cd "$root" && find . -mindepth 1 ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' ! -path ./var/lib ! -path ./var ! -path ./etc | sort)
check "purge leaves nothing in the scratch root: $left" test -z "$left"
check "the running system's units untouched" test "$unit_before" = "$(ls -l /lib/systemd/system/mobrelay.service /etc/systemd/system/mobrelay.service 2>&1)"
finish
