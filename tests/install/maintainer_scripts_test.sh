#!/usr/bin/env bash
# The maintainer scripts of the packages, run with stand-ins for systemctl and
# ldconfig that only record their calls, on a private /run (a mount namespace:
# the running system is not touched) with or without systemd's marker folder.
# What matters most: the relay is never started, and enabled only when asked.
#   maintainer_scripts_test.sh PACKAGING_DEBIAN_DIR WORK
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
scripts=$1 work=$2

rm -rf "$work" && mkdir -p "$work/bin"
for tool in systemctl ldconfig; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: no private mount namespace here (needs root)"
  exit 77
fi

# run SYSTEMD(yes|no) "VAR=value ..." SCRIPT ARGS...: the calls it made, joined by "|".
run() {
  local systemd=$1 envs=$2 script=$3; shift 3
  : >"$work/calls"
  # shellcheck disable=SC2086
  unshare --mount --propagation private sh -c '
    mount -t tmpfs none /run || exit 90
    [ "$1" = yes ] && mkdir -p /run/systemd/system
    shift
    exec "$@"' sh "$systemd" env -u DPKG_ROOT -u MOBRELAY_ENABLE PATH="$work/bin:$PATH" $envs sh "$scripts/$script" "$@" \
    >"$work/out" 2>&1 || echo "exit $?" >>"$work/calls"
  paste -sd'|' "$work/calls"
}

r=mobrelay l=libgwlink
#      systemd env                          script          args              calls
cases=(
  "yes|-|$r/postinst|configure|systemctl daemon-reload"
  "yes|MOBRELAY_ENABLE=yes|$r/postinst|configure|systemctl daemon-reload|systemctl enable mobrelay.service"
  "yes|MOBRELAY_ENABLE=1|$r/postinst|configure|systemctl daemon-reload"
  "yes|-|$r/postinst|configure 1.0.0-1|systemctl daemon-reload|systemctl try-restart mobrelay.service"
  "yes|DPKG_ROOT=/scratch MOBRELAY_ENABLE=yes|$r/postinst|configure|"
  "no|MOBRELAY_ENABLE=yes|$r/postinst|configure|"
  "yes|-|$r/postinst|abort-upgrade 1.0.0-1|"
  "yes|-|$r/prerm|remove|systemctl stop mobrelay.service|systemctl disable mobrelay.service"
  "yes|-|$r/prerm|upgrade 1.0.0-2|"
  "yes|DPKG_ROOT=/scratch|$r/prerm|remove|"
  "yes|-|$r/postrm|remove|systemctl daemon-reload"
  "yes|-|$r/postrm|purge|systemctl daemon-reload"
  "yes|-|$r/postrm|upgrade 1.0.0-2|"
  "no|-|$l/postinst|configure|ldconfig "
  "no|DPKG_ROOT=/scratch|$l/postinst|configure|"
  "no|-|$l/postrm|remove|ldconfig "
  "no|-|$l/postrm|upgrade 1.0.0-2|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r systemd envs script args want <<<"$c"
  [ "$envs" = - ] && envs=
  # shellcheck disable=SC2086
  got=$(run "$systemd" "$envs" "$script" $args)
  if [ "$got" = "$want" ]; then ok; else bad "$script $args (systemd $systemd, $envs): calls '$got', want '$want'"; cat "$work/out"; fi
done
finish
