#!/usr/bin/env bash
# End-to-end MT throughput of mobrelay: K waiting rows in table Submit go
# through the relay to the test gateway; the clock runs from the moment the
# rows are stored (SubmitState 0) to the last outcome row in SubmitLog.
#
#   bench/e2e/run.sh [-k K] [-s "200 1000 5000"] [-c "1 4"] [-j "on off"] [-p PROFILE_K] [--no-build] [--keep]
#
#   -k K           rows per case (default 10000; E2E_K)
#   -s SPEEDS      MTSpeedLimit values (default "200 1000 5000"; E2E_SPEEDS)
#   -c CONNS       MTAndMOConnections values (default "1 4"; E2E_CONNECTIONS)
#   -j JOURNAL     the service's journal in each case: on, off or both (default
#                  "on"; E2E_JOURNAL); off runs the relay without mobrelay.journal
#   -p PROFILE_K   rows of the profiled case under callgrind (then strace) at the highest
#                  speed with one connection, with the journal if a case had it;
#                  0 skips it (default 1000)
#   --no-build     use the binaries already in the build folder
#   --keep         keep the work folder (logs, callgrind output)
#
# Everything runs on 127.0.0.1: a private MariaDB (tests/mariadb), the test
# gateway (tools/testgw, no status reports) and a copy of mobrelay in a
# temporary folder, one case at a time. The table goes to standard output and
# to <build>/bench-e2e-results.txt. Not part of CI.
set -euo pipefail
shopt -s inherit_errexit

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${E2E_BUILD_DIR:-$ROOT/build-bench-e2e}"
K="${E2E_K:-10000}"
SPEEDS="${E2E_SPEEDS:-200 1000 5000}"
CONNS="${E2E_CONNECTIONS:-1 4}"
JOURNALS="${E2E_JOURNAL:-on}"
PROFILE_K="${E2E_PROFILE_K:-1000}"
WORK_THREADS=500
BUILD_FIRST=1
KEEP=0

usage() { sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    -k) K=$2; shift 2 ;;
    -s) SPEEDS=$2; shift 2 ;;
    -c) CONNS=$2; shift 2 ;;
    -j) JOURNALS=$2; shift 2 ;;
    -p) PROFILE_K=$2; shift 2 ;;
    --no-build) BUILD_FIRST=0; shift ;;
    --keep) KEEP=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$K" =~ ^[1-9][0-9]*$ ]] || { echo "K must be a positive number" >&2; exit 2; }
[[ "$PROFILE_K" =~ ^[0-9]+$ ]] || { echo "PROFILE_K must be a number" >&2; exit 2; }

say() { echo "[e2e $(date +%H:%M:%S)] $*" >&2; }
die() { say "FAILED: $*"; exit 1; }

if [ "$BUILD_FIRST" -eq 1 ]; then
  say "building mobrelay, testgw and e2e_sp_rate (release) in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_SANITIZERS=OFF \
    -DWITH_BENCH=ON -DWITH_GUI=OFF >/dev/null
  cmake --build "$BUILD" --target mobrelay testgw e2e_sp_rate -j3 >/dev/null
fi
RELAY_EXE="$BUILD/relay/mobrelay"
GW_EXE="$BUILD/tools/testgw/testgw"
SP_EXE="$BUILD/bench/e2e/e2e_sp_rate"
for f in "$RELAY_EXE" "$GW_EXE" "$SP_EXE"; do [ -x "$f" ] || die "$f is missing (build first)"; done

WORK=$(mktemp -d /tmp/kestrel-e2e.XXXXXX)
DBDIR="$WORK/db"
RESULTS="$WORK/results.txt"
TICK=$(getconf CLK_TCK)
RELAY_PID=""  # mobrelay, or the tool that runs it
STRACE_PID=""
GW_PID=""
GW_FD=""
DB_STARTED=0
BLOCK_NAME="kestrel_e2e_$$"  # the relay's status block: Global\kestrel_e2e_<pid> = /dev/shm/kestrel_e2e_<pid>
LOGIN="bench1"
SECRET="e2e$(od -An -N5 -tx1 /dev/urandom | tr -d ' \n')"

stop_relay() {
  [ -n "$RELAY_PID" ] || return 0
  if kill -0 "$RELAY_PID" 2>/dev/null; then
    kill -TERM "$RELAY_PID" 2>/dev/null || true
    # The service settles for four seconds before it releases the client;
    # under callgrind the rest takes a while longer.
    for _ in $(seq 1 1200); do kill -0 "$RELAY_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$RELAY_PID" 2>/dev/null; then
      say "mobrelay $RELAY_PID did not stop in 120 s, killing it"
      kill -KILL "$RELAY_PID" 2>/dev/null || true
    fi
  fi
  wait "$RELAY_PID" 2>/dev/null || true
  RELAY_PID=""
}

stop_gateway() {
  [ -n "$GW_PID" ] || return 0
  if [ -n "$GW_FD" ]; then
    echo quit >&"$GW_FD" 2>/dev/null || true
    exec {GW_FD}>&-
    GW_FD=""
  fi
  for _ in $(seq 1 50); do kill -0 "$GW_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$GW_PID" 2>/dev/null && kill -TERM "$GW_PID" 2>/dev/null || true
  wait "$GW_PID" 2>/dev/null || true
  GW_PID=""
}

cleanup() {
  local rc=$?
  if [ -n "$STRACE_PID" ]; then kill -INT "$STRACE_PID" 2>/dev/null || true; wait "$STRACE_PID" 2>/dev/null || true; fi
  stop_relay
  stop_gateway
  if [ "$DB_STARTED" -eq 1 ]; then "$ROOT/tests/mariadb/mariadb-private.sh" stop "$DBDIR" >/dev/null 2>&1 || true; fi
  rm -f "/dev/shm/$BLOCK_NAME"
  if [ $rc -ne 0 ] || [ "$KEEP" -eq 1 ]; then say "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

db() { mariadb --defaults-file="$DBDIR/client.cnf" -N -B kestrel -e "$1"; }

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 30000 + (RANDOM * 32768 + RANDOM) % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  die "no free port"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }          # utime + stime
sys_ticks() { awk '{print $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Per-thread CPU: "tid user_ticks sys_ticks runtime_ns" lines, sorted for join.
thread_ticks() {
  local t f rt rest
  for t in /proc/"$1"/task/*; do
    read -r -a f < "$t/stat" 2>/dev/null || continue
    read -r rt rest < "$t/schedstat" 2>/dev/null || continue
    echo "${f[0]} ${f[13]} ${f[14]} $rt"
  done | sort
}
# The busiest threads between two snapshots (run time from schedstat, its
# system share from the tick counts), then the rest.
thread_spread() {  # before-file after-file
  join -a 2 -e 0 -o 0,1.2,1.3,1.4,2.2,2.3,2.4 "$1" "$2" |
    awk '{r = ($7 - $4) / 1e9; u = $5 - $2; s = $6 - $3; sh = (u + s > 0) ? s / (u + s) : 0; printf "%.6f %s %.4f\n", r, $1, sh}' |
    sort -rn |
    awk 'NR <= 4 {printf "tid%s=%.2fs(sys %.0f%%) ", $2, $1, $3 * 100; sum += $1; next}
         {rest += $1; sum += $1; if ($1 > 0) busy++}
         END {printf "other_threads=%.2fs(%d ran) all_live_threads=%.2fs ", rest, busy, sum}'
  echo "threads_then_now=$(wc -l < "$1")/$(wc -l < "$2") new=$(join -v 2 "$1" "$2" | wc -l)"
}
calc() { awk "BEGIN { printf \"$1\n\", $2 }"; }
# The MT thread's id: the thread whose stack holds the MT poll loop (gdb reads
# the symbol table; the process stops for a moment, before the clock runs).
# Empty when gdb is missing or the frame is not found.
mt_thread() {  # pid
  command -v gdb >/dev/null || return 0
  gdb -p "$1" -batch -ex "thread apply all bt 12" 2>/dev/null |
    awk '/^Thread [0-9]+ .*LWP [0-9]+/ {match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4)}
         /CheckMTTable/ && tid != "" {print tid; exit}'
}
# "run_ns runqueue_ns" of one thread, from its schedstat.
thread_sched() { read -r run wait _ < "/proc/$1/task/$2/schedstat" 2>/dev/null && echo "$run $wait" || echo "0 0"; }

# Fresh tables and K waiting rows; prints the database's time just after the commit.
reset_tables() { db "TRUNCATE TABLE SubmitLog; TRUNCATE TABLE Submit;"; }
store_rows() {
  db "INSERT INTO Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId)
      SELECT CONCAT('138', LPAD(seq, 8, '0')), CONCAT('e2e benchmark message ', seq), '10660001',
             'E2EBENCH', '01', '0', '' FROM seq_1_to_$1;
      SELECT NOW(3);"
}

start_gateway() {  # folder
  local dir=$1 line=""
  mkfifo "$dir/gw.in"
  "$GW_EXE" --login "$LOGIN" --secret "$SECRET" --port 0 --no-report --max-sessions 64 \
    < "$dir/gw.in" > "$dir/gw.out" 2> "$dir/gw.err" &
  GW_PID=$!
  exec {GW_FD}> "$dir/gw.in"  # keeps the gateway's standard input open
  for _ in $(seq 1 100); do
    line=$(grep -m1 '^PORT ' "$dir/gw.out" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$GW_PID" 2>/dev/null || die "testgw exited: $(cat "$dir/gw.err")"
    sleep 0.1
  done
  [ -n "$line" ] || die "testgw printed no port"
  GW_PORT=${line#PORT }
}

write_settings() {  # registry root, speed, connections
  local key="$1/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters"
  mkdir -p "$key"
  hex() { printf 'dword:%08x' "$1"; }
  ( umask 077
    cat > "$key/.values" <<EOF
"HTTPPort"=$(hex "$(free_port)")
"DataSource"="$KESTREL_TEST_DSN"
"DBUser"="$KESTREL_TEST_DB_USER"
"DBPassword"="$KESTREL_TEST_DB_PASSWORD"
"DBType"="mysql"
"SMGAddress"="127.0.0.1"
"SPCorpID"="901234"
"SPID"="10660001"
"SMGVersion"=$(hex 48)
"SPLoginName"="$LOGIN"
"SPPassword"="$SECRET"
"MTAndMOPort"=$(hex "$GW_PORT")
"MTAndMOConnections"=$(hex "$3")
"LogLevel"=$(hex 2)
"WorkThreads"=$(hex "$WORK_THREADS")
"MTSpeedLimit"=$(hex "$2")
EOF
  )
}

start_relay() {  # case folder, wrapper command (may be empty)
  local dir=$1; shift
  mkdir -p "$dir/bin"
  cp "$RELAY_EXE" "$dir/bin/mobrelay"
  # A certificate made by an earlier case spares the key generation.
  [ -f "$WORK/server.pem" ] && cp "$WORK/server.pem" "$dir/bin/server.pem"
  KESTREL_REGISTRY_ROOT="$dir/reg" KESTREL_MACHINE_KEY_FILE="$dir/machine.key" KESTREL_JOURNAL="${JOURNAL:-on}" \
    KESTREL_STATUS_BLOCK_NAME="Global\\$BLOCK_NAME" \
    "$@" "$dir/bin/mobrelay" run > "$dir/relay.out" 2>&1 &
  RELAY_PID=$!
  local log="$dir/bin/mobrelay.log"
  for _ in $(seq 1 1200); do
    if [ -f "$log" ] && grep -q '信息：网关服务启动！' "$log"; then break; fi
    if [ -f "$log" ] && grep -q '网关服务启动失败' "$log"; then die "mobrelay could not log in: $log"; fi
    kill -0 "$RELAY_PID" 2>/dev/null || die "mobrelay exited: $(tail -5 "$dir/relay.out")"
    sleep 0.1
  done
  grep -q '信息：网关服务启动！' "$log" 2>/dev/null || die "mobrelay did not come up in 120 s"
  [ -f "$WORK/server.pem" ] || { [ -f "$dir/bin/server.pem" ] && cp "$dir/bin/server.pem" "$WORK/server.pem"; } || true
}

# Waits until SubmitLog holds n rows; gives up when nothing moves for 60 s.
wait_outcomes() {
  local n=$1 have=0 last=-1 still=0
  while :; do
    have=$(db "SELECT COUNT(*) FROM SubmitLog")
    [ "$have" -ge "$n" ] && return 0
    if [ "$have" -eq "$last" ]; then
      still=$((still + 1))
      [ $still -ge 240 ] && die "stalled at $have of $n outcomes"
    else
      still=0; last=$have
    fi
    sleep 0.25
  done
}

# Figures of one finished case from the tables, as "key=value" words.
case_figures() {  # K, speed, t0 (database time of the stored rows)
  local k=$1 l=$2 t0=$3 ref=$(( $2 <= $1 / 2 ? $2 : 1 ))
  db "SELECT CONCAT_WS(' ',
        CONCAT('outcomes=', COUNT(*)), CONCAT('distinct=', COUNT(DISTINCT SubmitID)),
        CONCAT('failed=', SUM(SubmitResult <> 0)),
        CONCAT('total_s=', TIMESTAMPDIFF(MICROSECOND, '$t0', MAX(LogTime)) / 1e6))
      FROM SubmitLog;
      SELECT CONCAT('sustained=', ($k - $ref) / (TIMESTAMPDIFF(MICROSECOND,
        (SELECT LogTime FROM SubmitLog ORDER BY LogTime, LogID LIMIT $((ref - 1)), 1),
        (SELECT LogTime FROM SubmitLog ORDER BY LogTime, LogID LIMIT $((k - 1)), 1)) / 1e6));
      SELECT CONCAT('left=', COUNT(*)) FROM Submit;
      WITH g AS (SELECT TIMESTAMPDIFF(MICROSECOND, LAG(SendTime) OVER (ORDER BY SendTime, SubmitID), SendTime) AS gap
                   FROM SubmitLog)
      SELECT CONCAT_WS(' ',
        CONCAT('row_us=', IFNULL(ROUND(AVG(CASE WHEN gap < 50000 THEN gap END)), 0)),
        CONCAT('rows_s=', IFNULL(ROUND(SUM(CASE WHEN gap < 50000 THEN gap END) / 1e6, 2), 0)),
        CONCAT('waits=', SUM(gap >= 50000 AND gap < 500000)),
        CONCAT('waits_s=', IFNULL(ROUND(SUM(CASE WHEN gap >= 50000 AND gap < 500000 THEN gap END) / 1e6, 2), 0)),
        CONCAT('pauses=', SUM(gap >= 500000)),
        CONCAT('pauses_s=', IFNULL(ROUND(SUM(CASE WHEN gap >= 500000 THEN gap END) / 1e6, 2), 0)))
      FROM g;" | tr '\n' ' '
}
get() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }

# ---- database -------------------------------------------------------------
say "work folder $WORK; cores (nproc): $(nproc)"
"$ROOT/tests/mariadb/mariadb-private.sh" start "$DBDIR" >/dev/null
DB_STARTED=1
eval "$("$ROOT/tests/mariadb/mariadb-private.sh" env "$DBDIR")"
DB_PID=$(cat "$DBDIR/mariadbd.pid")

{
  echo "mobrelay end-to-end MT benchmark, K=$K, WorkThreads=$WORK_THREADS, cores (nproc) $(nproc)," \
       "$(date '+%Y-%m-%d %H:%M'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$RESULTS"

# ---- raw stored-procedure rate ---------------------------------------------
sp_rate() {  # mode [more arguments]
  reset_tables
  store_rows "$K" >/dev/null
  "$SP_EXE" --dsn "$KESTREL_TEST_DSN" --user "$KESTREL_TEST_DB_USER" --mode "$@" --batch 1000
}
say "raw stored-procedure rate: one connection"
SP_ONE=$(sp_rate one)
say "raw stored-procedure rate: four connections"
SP_FOUR=$(sp_rate one --connections 4)
say "raw stored-procedure rate: the relay's two connections"
SP_TWO=$(sp_rate two)
SP_ONE_RATE=$(get rows_per_s "$SP_ONE")
{
  echo
  echo "raw stored procedures, $K rows, poll of 1000 + uspUpdateSubmitState + uspMoveSubmitToLog per row:"
  echo "  one connection:      $SP_ONE"
  echo "  four connections:    $SP_FOUR"
  echo "  poll+mark | outcome: $SP_TWO"
} >> "$RESULTS"

# ---- relay cases -----------------------------------------------------------
TABLE="$WORK/table.txt"
printf '%-4s %-6s %-5s %7s %8s %8s %6s %8s %8s %8s %7s %6s %8s %5s %6s %6s %7s %5s\n' \
  "jrnl" "limit" "conns" "total_s" "rows/s" "sustain" "ratio" "cpu/1k" "db_cpu" "hwm_MB" "idle_MB" "thr" \
  "row_us" "waits" "pauses" "mt_us" "mt_off" "load" > "$TABLE"
IDLE_MAX=0
for JOURNAL in $JOURNALS; do
for conns in $CONNS; do
  for speed in $SPEEDS; do
    dir="$WORK/case-$speed-$conns-$JOURNAL"
    mkdir -p "$dir"
    say "case MTSpeedLimit=$speed MTAndMOConnections=$conns K=$K journal=$JOURNAL"
    reset_tables
    start_gateway "$dir"
    write_settings "$dir/reg" "$speed" "$conns"
    start_relay "$dir"
    sleep 1  # let the first polls and the pool settle before the idle reading
    idle_kb=$(status_kb "$RELAY_PID" VmRSS)
    threads=$(status_kb "$RELAY_PID" Threads)
    [ "$idle_kb" -gt "$IDLE_MAX" ] && IDLE_MAX=$idle_kb
    MT_TID=$(mt_thread "$RELAY_PID")
    thread_ticks "$RELAY_PID" > "$dir/threads0"
    read -r mtr0 mtq0 <<< "$(thread_sched "$RELAY_PID" "${MT_TID:-0}")"
    w0=$(date +%s%N)
    c0=$(cpu_ticks "$RELAY_PID"); s0=$(sys_ticks "$RELAY_PID"); d0=$(cpu_ticks "$DB_PID")
    t0=$(store_rows "$K")
    wait_outcomes "$K"
    c1=$(cpu_ticks "$RELAY_PID"); s1=$(sys_ticks "$RELAY_PID"); d1=$(cpu_ticks "$DB_PID")
    read -r mtr1 mtq1 <<< "$(thread_sched "$RELAY_PID" "${MT_TID:-0}")"
    w1=$(date +%s%N)
    # The MT thread's own CPU per row, and the seconds it was neither on a
    # core nor waiting for one: its pacing sleeps, its waits for the marks
    # and the poll's round trip.
    if [ -n "$MT_TID" ]; then
      mt_us=$(calc '%.1f' "($mtr1 - $mtr0) / 1000 / $K")
      mt_off=$(calc '%.2f' "(($w1 - $w0) - ($mtr1 - $mtr0) - ($mtq1 - $mtq0)) / 1e9")
    else
      mt_us=-; mt_off=-
    fi
    thread_ticks "$RELAY_PID" > "$dir/threads1"
    hwm_kb=$(status_kb "$RELAY_PID" VmHWM)
    stop_relay
    stop_gateway
    f=$(case_figures "$K" "$speed" "$t0")
    [ "$(get distinct "$f")" -eq "$K" ] || say "warning: $(get distinct "$f") distinct outcomes for $K rows"
    [ "$(get failed "$f")" -eq 0 ] || say "warning: $(get failed "$f") failed outcomes"
    errors=$(grep -c -E '数据库异常|EXCEPTION|ERROR' "$dir/bin/mobrelay.log" || true)
    [ "$errors" -eq 0 ] || say "warning: $errors error lines in $dir/bin/mobrelay.log"
    total=$(get total_s "$f"); sustained=$(get sustained "$f")
    printf '%-4s %-6s %-5s %7.2f %8.0f %8.0f %6.3f %8.3f %8.3f %8.1f %7.1f %6s %8s %5s %6s %6s %7s %5s\n' \
      "$JOURNAL" "$speed" "$conns" "$total" "$(calc '%.1f' "$K / $total")" "$sustained" "$(calc '%.4f' "$sustained / $speed")" \
      "$(calc '%.4f' "($c1 - $c0) / $TICK / $K * 1000")" "$(calc '%.4f' "($d1 - $d0) / $TICK / $K * 1000")" \
      "$(calc '%.1f' "$hwm_kb / 1024")" "$(calc '%.1f' "$idle_kb / 1024")" "$threads" \
      "$(get row_us "$f")" "$(get waits "$f")" "$(get pauses "$f")" "$mt_us" "$mt_off" "$(cut -d' ' -f1 /proc/loadavg)" \
      >> "$TABLE"
    echo "  case $speed/$conns/journal $JOURNAL: $f errors=$errors relay_cpu_s=$(calc '%.2f' "($c1 - $c0) / $TICK")" \
         "of_it_sys_s=$(calc '%.2f' "($s1 - $s0) / $TICK") mariadbd_cpu_s=$(calc '%.2f' "($d1 - $d0) / $TICK")" \
         >> "$WORK/details.txt"
    echo "    busiest threads: $(thread_spread "$dir/threads0" "$dir/threads1")" >> "$WORK/details.txt"
  done
done
done
{
  echo
  echo "relay cases (total_s: stored rows to last outcome; rows/s = K / total_s; sustain: rows/s between the"
  echo "outcome of row min(limit, 1) and of row K; ratio = sustain / limit; cpu/1k and db_cpu: CPU seconds of"
  echo "mobrelay and of mariadbd per 1000 MTs; hwm_MB: VmHWM after the case; idle_MB: VmRSS before the rows;"
  echo "row_us: mean gap between two stored marks (the mark lanes store them behind the MT thread); waits: gaps"
  echo "of 50-500 ms; pauses: gaps >= 500 ms; mt_us: the MT thread's own CPU per row; mt_off: seconds the MT"
  echo "thread slept or waited (pacing, the marks of its poll, the poll itself); load: the machine's 1-minute"
  echo "load average at the end of the case):"
  cat "$TABLE"
  echo
  echo "details:"
  cat "$WORK/details.txt"
  echo
  echo "idle mobrelay with $WORK_THREADS pool threads: VmRSS at most $(calc '%.1f' "$IDLE_MAX / 1024") MB (goal 64 MB);" \
       "goal at the database's limit: 0.3 x $SP_ONE_RATE = $(calc '%.0f' "0.3 * $SP_ONE_RATE") rows/s"
} >> "$RESULTS"

# ---- the MT thread's waits ---------------------------------------------------
# Where the MT thread's time goes at the highest limit with one connection:
# strace -c -w on that thread alone (wall time per system call: the pacing
# sleeps are clock_nanosleep, the waits for the marks futex, the poll the
# database socket's reads). Only its own calls are slowed.
if command -v strace >/dev/null && command -v gdb >/dev/null; then
  top=0; for s in $SPEEDS; do [ "$s" -gt "$top" ] && top=$s; done
  dir="$WORK/mt-waits"
  mkdir -p "$dir"
  say "the MT thread's waits: strace -c -w on it, K=$K, MTSpeedLimit=$top, one connection"
  reset_tables
  start_gateway "$dir"
  write_settings "$dir/reg" "$top" 1
  start_relay "$dir"
  MT_TID=$(mt_thread "$RELAY_PID")
  if [ -n "$MT_TID" ]; then
    strace -c -w -p "$MT_TID" -o "$dir/mt-strace.txt" 2> "$dir/mt-strace.err" &
    STRACE_PID=$!
    sleep 1
    t0=$(store_rows "$K")
    wait_outcomes "$K"
    kill -INT "$STRACE_PID" 2>/dev/null || true
    wait "$STRACE_PID" 2>/dev/null || true
    STRACE_PID=""
    f=$(case_figures "$K" "$top" "$t0")
    {
      echo
      echo "the MT thread's system calls, wall seconds (strace -c -w on it alone; K=$K, limit $top, 1 connection): $f"
      awk '$1 ~ /^[0-9.]+$/ && NF >= 5 {printf "  %-16s %9s s  %9d calls\n", $NF, $2, $4}' "$dir/mt-strace.txt" | head -12
    } >> "$RESULTS"
  else
    say "the MT thread was not found"
  fi
  stop_relay
  stop_gateway
fi

# ---- profile ---------------------------------------------------------------
if [ "$PROFILE_K" -gt 0 ]; then
  # Profiled with the journal whenever a case ran with it.
  case " $JOURNALS " in *" on "*) JOURNAL=on ;; esac
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    top=0; for s in $SPEEDS; do [ "$s" -gt "$top" ] && top=$s; done
    dir="$WORK/profile"
    mkdir -p "$dir"
    say "profile: callgrind, K=$PROFILE_K, MTSpeedLimit=$top, one connection"
    reset_tables
    start_gateway "$dir"
    write_settings "$dir/reg" "$top" 1
    start_relay "$dir" valgrind --tool=callgrind --max-threads=800 --callgrind-out-file="$dir/callgrind.out"
    callgrind_control -z "$RELAY_PID" >/dev/null 2>&1 || say "callgrind_control -z failed: start-up is in the profile"
    t0=$(store_rows "$PROFILE_K")
    wait_outcomes "$PROFILE_K"
    f=$(case_figures "$PROFILE_K" "$top" "$t0")
    stop_relay
    stop_gateway
    {
      echo
      echo "profile (callgrind, K=$PROFILE_K, limit $top, 1 connection, journal $JOURNAL): $f"
      echo "top functions by inclusive cost:"
      callgrind_annotate --inclusive=yes "$dir"/callgrind.out* 2>/dev/null | sed -n '/^ *Ir/,$p' | head -45 || true
      echo "top functions by own cost:"
      callgrind_annotate --threshold=100 "$dir"/callgrind.out* 2>/dev/null | sed -n '/^ *Ir/,$p' | head -30 || true
    } >> "$RESULTS"
    if command -v strace >/dev/null; then
      dir="$WORK/profile-syscalls"
      mkdir -p "$dir"
      say "profile: system calls (strace -c -f on the running relay), K=$PROFILE_K, MTSpeedLimit=$top, one connection"
      reset_tables
      start_gateway "$dir"
      write_settings "$dir/reg" "$top" 1
      start_relay "$dir"
      strace -f -c -p "$RELAY_PID" -o "$dir/strace.txt" 2> "$dir/strace.err" &
      STRACE_PID=$!
      sleep 2  # attached to every thread
      t0=$(store_rows "$PROFILE_K")
      wait_outcomes "$PROFILE_K"
      kill -INT "$STRACE_PID" 2>/dev/null || true
      wait "$STRACE_PID" 2>/dev/null || true
      STRACE_PID=""
      f=$(case_figures "$PROFILE_K" "$top" "$t0")
      stop_relay
      stop_gateway
      {
        echo
        echo "system calls of mobrelay while it relayed $PROFILE_K MTs (strace -c -f, attached after start-up;"
        echo "strace slows every call; journal $JOURNAL): $f"
        awk -v k="$PROFILE_K" '$1 ~ /^[0-9.]+$/ && NF >= 5 {calls = $4; printf "  %-16s %9d calls  %6.2f per MT  %9s s\n", $NF, calls, calls / k, $2}' \
          "$dir/strace.txt" | head -16
      } >> "$RESULTS"
    fi
  else
    say "valgrind not installed: no profile"
  fi
fi

cat "$RESULTS"
cp "$RESULTS" "$BUILD/bench-e2e-results.txt"
say "results also in $BUILD/bench-e2e-results.txt"
