#!/usr/bin/env bash
# The maintainer scripts of the packages, run for real in a private mount
# namespace (a user namespace too when not root): /run is an empty tmpfs with
# or without systemd's marker folder, and /etc, /opt and /var are overlays
# whose changes vanish with the namespace, so the running system is not touched.
# The service manager's and the account tools are stand-ins that only record
# their calls. What matters most: the relay is never started, and enabled
# only when asked; removal stops a relay whatever started it; purge leaves
# nothing the relay made.
#   maintainer_scripts_test.sh PACKAGING_DEBIAN_DIR WORK
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
scripts=$1 work=$2

rm -rf "$work" && mkdir -p "$work/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke ldconfig adduser chown; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# getent answers for the service user only once adduser made it.
printf '#!/bin/sh\ngrep -q "^adduser" "%s/calls" 2>/dev/null\n' "$work" >"$work/bin/getent"
chmod +x "$work/bin/getent"

ns=(unshare --mount --propagation private)
[ "$(id -u)" -ne 0 ] && ns=(unshare --user --map-root-user --mount --propagation private)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: no private mount namespace here (${ns[*]} failed)"
  exit 77
fi

# In the namespace: the overlays, then SETUP (shell code run on the fresh
# tree, e.g. files a relay left), the script, then CHECK (shell code whose
# output is recorded as "check ..." lines).
inside='
  set -e
  w=$1 systemd=$2 setup=$3 check=$4; shift 4
  mount -t tmpfs none /run
  [ "$systemd" = yes ] && mkdir -p /run/systemd/system
  mount -t tmpfs none "$w/ovl"
  for d in etc opt var; do
    mkdir -p "$w/ovl/$d-up" "$w/ovl/$d-work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/ovl/$d-up,workdir=$w/ovl/$d-work" "/$d"
  done
  mkdir -p /opt/kestrelsoft/mobrelay
  sh -c "$setup"
  rc=0
  "$@" >"$w/out" 2>&1 || rc=$?
  [ $rc -eq 0 ] || echo "exit $rc" >>"$w/calls"
  sh -c "$check" | sed "s/^/check /" >>"$w/calls"
'

# run SYSTEMD(yes|no) "VAR=value ..." SETUP CHECK SCRIPT ARGS...: the calls and
# checks, joined by "|".
run() {
  local systemd=$1 envs=$2 setup=$3 check=$4 script=$5; shift 5
  : >"$work/calls"
  mkdir -p "$work/ovl"
  # shellcheck disable=SC2086
  "${ns[@]}" sh -c "$inside" sh "$work" "$systemd" "$setup" "$check" \
    env -u DPKG_ROOT -u MOBRELAY_ENABLE PATH="$work/bin:$PATH" $envs sh "$scripts/$script" "$@" \
    >>"$work/out" 2>&1 || echo "namespace failed" >>"$work/calls"
  paste -sd'|' "$work/calls"
}

r=mobrelay l=libgwlink
D="deb-systemd-helper" I="deb-systemd-invoke"
K=/etc/kestrelsoft
S=$K/registry/HKLM/SOFTWARE/kestrelsoft/mobrelay
user="adduser --system --group --quiet --no-create-home --home /nonexistent --gecos mobrelay relay service mobrelay"
owners="chown root:mobrelay /opt/kestrelsoft/mobrelay|chown mobrelay:mobrelay $S|chown mobrelay:mobrelay $S/CurrentVersion|chown mobrelay:mobrelay $S/CurrentVersion/Parameters|chown root:mobrelay $K/machine.key"
# What a configure leaves: the folder's mode, the settings key and a private 32-byte machine key.
made='stat -c %a /opt/kestrelsoft/mobrelay; test -d '$S'/CurrentVersion/Parameters && echo key; stat -c "%a %s" '$K'/machine.key'
made_want="check 1775|check key|check 640 32"
# What a relay that ran makes, and what a purge must take away.
relay_files="mkdir -p $S/CurrentVersion/Parameters /opt/kestrelsoft/mobrelay; for f in mobrelay.log mobrelay.journal mobrelay.journal.tmp server.pem GatewayConsole; do echo x >/opt/kestrelsoft/mobrelay/\$f; done; echo v >$S/CurrentVersion/Parameters/.values; echo l >$S/CurrentVersion/Parameters/.lock; head -c 32 /dev/zero >$K/machine.key"
echo "find /etc/kestrelsoft /opt/kestrelsoft /var/lib/kestrelsoft 2>/dev/null | sort | paste -sd' ' -" >"$work/left.sh"
left="sh $work/left.sh"
# A relay that systemd does not run (a stand-in with the packaged program's
# path), and whether one still runs afterwards.
hand_relay="cp /bin/sleep /opt/kestrelsoft/mobrelay/mobrelay && (/opt/kestrelsoft/mobrelay/mobrelay 60 </dev/null >/dev/null 2>&1 &)"
relay_runs='for d in /proc/[0-9]*; do [ "$(readlink $d/exe 2>/dev/null)" = /opt/kestrelsoft/mobrelay/mobrelay ] && echo relay runs; done; echo looked'
# Ends the stand-in this test started (after an upgrade, which leaves it running).
end_hand_relay='for d in /proc/[0-9]*; do [ "$(readlink $d/exe 2>/dev/null)" = /opt/kestrelsoft/mobrelay/mobrelay ] && kill ${d#/proc/}; done; true'
# The record of "mobrelay install" without systemd, beside another service's.
builtin_record="mkdir -p /var/lib/kestrelsoft/services/mobrelay /var/lib/kestrelsoft/services/other; echo exec=x >/var/lib/kestrelsoft/services/mobrelay/service.conf"
# systemd env setup check script args | calls
cases=(
  "yes|-|:|$made|$r/postinst|configure|$user|$owners|$D unmask mobrelay.service|$D update-state mobrelay.service|systemctl --system daemon-reload|$made_want"
  "yes|MOBRELAY_ENABLE=yes|:|:|$r/postinst|configure|$user|$owners|$D unmask mobrelay.service|$D enable mobrelay.service|systemctl --system daemon-reload"
  "yes|MOBRELAY_ENABLE=1|:|:|$r/postinst|configure|$user|$owners|$D unmask mobrelay.service|$D update-state mobrelay.service|systemctl --system daemon-reload"
  "yes|-|:|:|$r/postinst|configure 1.0.0-1|$user|$owners|$D unmask mobrelay.service|$D update-state mobrelay.service|systemctl --system daemon-reload|$I try-restart mobrelay.service"
  "yes|DPKG_ROOT=/|:|$made|$r/postinst|configure|check 755|check key|check 600 32"
  "no|MOBRELAY_ENABLE=yes|:|:|$r/postinst|configure|$user|$owners|$D unmask mobrelay.service|$D enable mobrelay.service"
  "yes|-|:|:|$r/postinst|abort-upgrade 1.0.0-1|$D unmask mobrelay.service|$D update-state mobrelay.service"
  "yes|-|:|:|$r/prerm|remove|$I stop mobrelay.service"
  "no|-|:|:|$r/prerm|remove|"
  "no|-|$hand_relay|$relay_runs|$r/prerm|remove|check looked"
  "yes|-|$hand_relay|$relay_runs|$r/prerm|remove|$I stop mobrelay.service|check looked"
  "no|-|$hand_relay|$relay_runs; $end_hand_relay|$r/prerm|upgrade 1.0.0-2|check relay runs|check looked"
  "no|-|$builtin_record|$left|$r/postrm|purge|$D purge mobrelay.service|$D unmask mobrelay.service|check /var/lib/kestrelsoft /var/lib/kestrelsoft/services /var/lib/kestrelsoft/services/other"
  "yes|-|:|:|$r/prerm|upgrade 1.0.0-2|"
  "yes|DPKG_ROOT=/scratch|:|:|$r/prerm|remove|"
  "yes|-|$relay_files|$left|$r/postrm|remove|systemctl --system daemon-reload|$D mask mobrelay.service|check $K $K/machine.key $K/registry $K/registry/HKLM $K/registry/HKLM/SOFTWARE $K/registry/HKLM/SOFTWARE/kestrelsoft $K/registry/HKLM/SOFTWARE/kestrelsoft/mobrelay $S/CurrentVersion $S/CurrentVersion/Parameters $S/CurrentVersion/Parameters/.lock $S/CurrentVersion/Parameters/.values /opt/kestrelsoft /opt/kestrelsoft/mobrelay /opt/kestrelsoft/mobrelay/GatewayConsole /opt/kestrelsoft/mobrelay/mobrelay.journal /opt/kestrelsoft/mobrelay/mobrelay.journal.tmp /opt/kestrelsoft/mobrelay/mobrelay.log /opt/kestrelsoft/mobrelay/server.pem"
  "yes|-|$relay_files; rm /opt/kestrelsoft/mobrelay/GatewayConsole|$left|$r/postrm|purge|$D purge mobrelay.service|$D unmask mobrelay.service|check "
  "yes|-|$relay_files|$left|$r/postrm|purge|$D purge mobrelay.service|$D unmask mobrelay.service|check /opt/kestrelsoft /opt/kestrelsoft/mobrelay /opt/kestrelsoft/mobrelay/GatewayConsole"
  "yes|-|:|:|$r/postrm|upgrade 1.0.0-2|"
  "no|-|:|:|$l/postinst|configure|"
  "no|-|:|:|$l/postrm|remove|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r systemd envs setup check script args want <<<"$c"
  [ "$envs" = - ] && envs=
  # shellcheck disable=SC2086
  got=$(run "$systemd" "$envs" "$setup" "$check" "$script" $args)
  if [ "$got" = "$want" ]; then ok; else bad "$script $args (systemd $systemd, $envs):"$'\n'"  calls '$got'"$'\n'"  want  '$want'"; cat "$work/out"; fi
done
# The relay is never started by a script, whatever the case.
check "no script starts the relay" bash -c "! grep -Eq '(systemctl|deb-systemd-invoke).* (start|restart) ' '$scripts/mobrelay/postinst'"
finish
