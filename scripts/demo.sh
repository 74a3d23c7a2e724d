#!/usr/bin/env bash
# The relay's main job end to end, on this machine only: a private MariaDB
# with the provider's schema, a test gateway and an HTTP endpoint on
# 127.0.0.1, and mobrelay in the foreground between them. It stores a few
# MTs, has the gateway send MOs, prints what became of everything and stops
# all it started.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/setup.sh
BUILD=${BUILD_DIR:-build-demo}
echo "demo: building in $BUILD ..."
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_GUI=OFF -DWITH_TESTS=OFF -DWITH_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target mobrelay testgw httpsink statusdump -j "$(nproc)" >/dev/null

work=$(mktemp -d /tmp/mobrelay-demo.XXXXXX)
db=$work/db
pids=()
cleanup() {
  set +e
  if [ -n "${relay_pid:-}" ] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -TERM "$relay_pid"; wait "$relay_pid" 2>/dev/null
  fi
  [ -n "${gw_in:-}" ] && { echo quit >&"$gw_in"; exec {gw_in}>&-; } 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  bash "$top/tests/mariadb/mariadb-private.sh" stop "$db" >/dev/null 2>&1
  echo "demo: everything stopped; files kept in $work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the shell condition $1.
wait_for() {
  local cond=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$cond"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $cond" >&2
  return 1
}

echo "demo: starting the private MariaDB ..."
bash tests/mariadb/mariadb-private.sh start "$db" >/dev/null
eval "$(bash tests/mariadb/mariadb-private.sh env "$db")"
sql() { mariadb --defaults-file="$db/client.cnf" --batch "$KESTREL_TEST_DB_NAME" -e "$1"; }

echo "demo: starting the HTTP endpoint and the test gateway ..."
"$BUILD/tools/demo/httpsink" 0 "$work/posted.txt" >"$work/httpsink.out" 2>&1 &
pids+=($!)
wait_for '[ -s "$work/httpsink.out" ]' 10
http_port=$(awk '/^PORT/{print $2; exit}' "$work/httpsink.out")

mkfifo "$work/gw.in"
"$BUILD/tools/testgw/testgw" --login 901234 --secret demo-secret --port 0 --version 48 \
  --events "$work/gateway.events" <"$work/gw.in" >"$work/gateway.out" 2>&1 &
pids+=($!)
exec {gw_in}>"$work/gw.in"
wait_for 'grep -q "^PORT" "$work/gateway.out"' 10
gw_port=$(awk '/^PORT/{print $2; exit}' "$work/gateway.out")

# The relay's settings, in a private settings store.
export KESTREL_REGISTRY_ROOT=$work/registry
export KESTREL_MACHINE_KEY_FILE=$work/machine.key
export KESTREL_STATUS_BLOCK_NAME="Global\\FILEMAP_KESTRELSOFT_DEMO_$$"
key=$KESTREL_REGISTRY_ROOT/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters
mkdir -p "$key"
relay_http=$(( (RANDOM % 20000) + 30000 ))
num() { printf '"%s"=dword:%08x\n' "$1" "$2"; }
str() { printf '"%s"="%s"\n' "$1" "$2"; }
{
  num HTTPPort "$relay_http"; num LogLevel 4
  str DataSource "$KESTREL_TEST_DSN"; str DBUser "$KESTREL_TEST_DB_USER"; str DBPassword "$KESTREL_TEST_DB_PASSWORD"
  str DBType mysql; str SMGAddress 127.0.0.1; num SMGVersion 48
  str SPCorpID 901234; str SPID 10658888; str SPLoginName 901234; str SPPassword demo-secret
  num MTAndMOPort "$gw_port"; num MTAndMOConnections 1; num WorkThreads 20; num MTSpeedLimit 20
  num EnableHTTPClient 1; str DialogCarrierID 1; str DialogCarrierNAME demo; num MOHTTPQuestTimeout 5000
} >"$key/.values"

sql "INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface, EnableRoute)
     VALUES ('HELP', '01', '0', '10658888', 'http://127.0.0.1:$http_port/mo', 1)"

echo "demo: starting mobrelay ..."
mkdir -p "$work/service"
cp "$BUILD/relay/mobrelay" "$work/service/"
"$work/service/mobrelay" run >"$work/service/console.txt" 2>&1 &
relay_pid=$!
wait_for 'grep -q "Service mobrelay Started" "$work/service/mobrelay.log" 2>/dev/null' 30

echo "demo: storing MTs through uspAddSubmit ..."
long=$(printf 'This message is long enough to travel in several segments. %.0s' 1 2 3 4 5)
sql "CALL uspAddSubmit('13800138000', 'Hello from the provider', '', 'HELP', '01', '0', '');
     CALL uspAddSubmit('13800138001', '欢迎使用短信服务', '10658888', 'HELP', '01', '0', '');
     CALL uspAddSubmit('13800138002', '$long', '10658888', 'HELP', '01', '0', '');
     CALL uspAddSubmit('13800138004', '改进办法付款成功，四月四日第四期', '10658888', 'HELP', '01', '0', '');
     INSERT INTO Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, PushURL, ISWappush)
       VALUES ('13800138003', 'Our new page', '10658888', 'HELP', '01', '0', 'wap.example.com/news', b'1')"
wait_for '[ "$(sql "SELECT COUNT(*) FROM Submit" | tail -n1)" = 0 ]' 30
wait_for '[ "$(sql "SELECT COUNT(*) FROM StatusReportLog" | tail -n1)" -ge 5 ]' 30

echo "demo: the gateway sends an MO and a long MO in three parts ..."
echo "mo 13900001111 10658888 HELP 15 $(printf '你好，查询余额' | iconv -f UTF-8 -t GBK | od -An -tx1 | tr -d ' \n')" >&"$gw_in"
hexof() { od -An -tx1 | tr -d ' \n'; }
echo "mo 13900003333 10658888 HELP 8 $(printf '四川：我要订第四套餐，四十元' | iconv -f UTF-8 -t UTF-16BE | hexof)" >&"$gw_in"
echo "mo 13900004444 10658888 HELP 15 $(printf '四号楼四层' | iconv -f UTF-8 -t GBK | hexof)" >&"$gw_in"
for part in 1 2 3; do
  text=$(printf 'part %d of a long MO; ' "$part" | od -An -tx1 | tr -d ' \n')
  echo "mo 13900002222 10658888 HELP 0 0500037f030${part}${text} 1" >&"$gw_in"
done
wait_for '[ "$(sql "SELECT COUNT(*) FROM DeliverLog" | tail -n1)" -ge 4 ]' 30
sleep 1

echo
echo "== MT rows still waiting in Submit"
sql "SELECT COUNT(*) AS waiting FROM Submit"
echo
echo "== Submits the gateway received"
awk -F'\t' '$1=="SUBMIT"{delete f; for(i=2;i<=NF;i++){k=substr($i,1,index($i,"=")-1); f[k]=substr($i,index($i,"=")+1)}
  printf "  Msg_Id %s  to %s  Msg_Fmt %s  segment %s/%s  %s\n", f["msgid"], f["dests"], f["msg_fmt"], f["pk_number"], f["pk_total"],
    (f["pk_total"]=="1" && (f["msg_fmt"]=="8" || f["msg_fmt"]=="0")) ? f["msg_fmt"] " " f["content"] : ""}' "$work/gateway.events" |
  while read -r line; do
    # A one-part text is shown as the gateway received it, decoded.
    case "$line" in
      *" 8 "[0-9a-f]*) hex=${line##* }; text=$(perl -e 'print pack("H*", $ARGV[0])' "$hex" | iconv -f UTF-16BE -t UTF-8)
                       echo "  ${line% 8 *}  \"$text\"" ;;
      *" 0 "[0-9a-f]*) hex=${line##* }; echo "  ${line% 0 *}  \"$(perl -e 'print pack("H*", $ARGV[0])' "$hex")\"" ;;
      *) echo "  $line" ;;
    esac
  done
echo
echo "== Submit outcomes (SubmitLog)"
sql "SELECT SubmitID, Mobile, MsgId, SubmitResult, MsgFmt, SMSCount FROM SubmitLog ORDER BY LogID"
echo
echo "== Status reports (StatusReportLog)"
sql "SELECT MsgId, SubmitState, Mobile FROM StatusReportLog ORDER BY ReportID"
echo
echo "== MOs stored (DeliverLog)"
sql "SELECT Mobile, Msg, CHAR_LENGTH(Msg) AS Chars, SPNumber, MsgId, ResponseCode, ServiceId, PKTotal FROM DeliverLog ORDER BY DeliverID"
echo
echo "== MOs forwarded to the HTTP endpoint"
sed 's/^/  /' "$work/posted.txt" 2>/dev/null || echo "  (none)"
echo
echo "== Status block"
"$BUILD/tools/demo/statusdump" "$KESTREL_STATUS_BLOCK_NAME" | sed 's/^/  /'
echo
echo "== mobrelay.log (last lines)"
tail -n 25 "$work/service/mobrelay.log" | sed 's/^/  /'
