#!/usr/bin/env bash
# A private MariaDB server for the tests and the demo: data folder, socket,
# ODBC configuration and credentials all live in one folder of the caller's;
# it listens on 127.0.0.1 only, on a free port, and never touches a system
# service.
#
#   mariadb-private.sh start <dir>        fresh server with the schema loaded
#   mariadb-private.sh stop <dir>         shut it down
#   mariadb-private.sh env <dir>          print shell exports for a client
#   mariadb-private.sh newdb <dir> <name> [collation]
#                                         an extra database with the schema,
#                                         and <dir>/scratch/<name>.odbc.ini
#                                         holding a DSN of the same name; a
#                                         collation makes it the database's
#                                         default, as another server's would be
#   mariadb-private.sh dropdb <dir> <name>
#
# Environment read by start: KESTREL_TEST_DB_PASSWORD (the test user's
# password; a random one when unset), KESTREL_TEST_DSN (default
# kestrel_test), KESTREL_TEST_DB_USER (default kestrel), MARIADB_ODBC_DRIVER
# (path of the MariaDB ODBC driver; searched when unset), KESTREL_SCHEMA_DIR
# (default db/mysql beside this script's project).
#
# Every database is made as the README tells an operator to make one
# (CREATE DATABASE ... CHARACTER SET utf8mb4, no collation named) and the
# server's defaults are those Debian's package configures, so the tests see
# the default collation an operator's database gets.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)

die() { echo "mariadb-private: $*" >&2; exit 1; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|stop|env|newdb|dropdb <dir> [name]"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

pidfile=$dir/mariadbd.pid
state=$dir/state            # socket path and port of the running server
client_cnf=$dir/client.cnf  # admin client options (socket login as root)
envfile=$dir/env.sh

find_bin() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for p in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$p/$b" ]; then echo "$p/$b"; return 0; fi
    done
  done
  return 1
}

find_driver() {
  if [ -n "${MARIADB_ODBC_DRIVER:-}" ] && [ -f "$MARIADB_ODBC_DRIVER" ]; then
    echo "$MARIADB_ODBC_DRIVER"; return 0
  fi
  local f
  f=$(dpkg -L odbc-mariadb 2>/dev/null | grep -E '/libmaodbc\.so$' | head -n1 || true)
  if [ -n "$f" ] && [ -f "$f" ]; then echo "$f"; return 0; fi
  for f in /usr/lib/*/odbc/libmaodbc.so /usr/lib/odbc/libmaodbc.so /usr/lib64/libmaodbc.so \
           /usr/local/lib/libmaodbc.so; do
    if [ -f "$f" ]; then echo "$f"; return 0; fi
  done
  return 1
}

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && { echo "$pid"; return 0; }
  return 1
}

admin() { "$CLIENT" --defaults-file="$client_cnf" "$@"; }

port_in_use() {
  # A port is taken when something accepts on it.
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

do_stop() {
  local pid
  if pid=$(running_pid); then
    if [ -f "$client_cnf" ] && ADMIN=$(find_bin mariadb-admin mysqladmin); then
      "$ADMIN" --defaults-file="$client_cnf" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    else
      kill "$pid" 2>/dev/null || true
    fi
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pidfile"
  if [ -f "$state" ]; then
    # shellcheck disable=SC1090
    . "$state"
    if [ -n "${SOCKDIR:-}" ] && [ "$SOCKDIR" != "$dir" ]; then rm -rf "$SOCKDIR"; fi
    rm -f "$state"
  fi
}

load_schema() {  # database name
  local db=$1 f
  local schema=${KESTREL_SCHEMA_DIR:-$project/db/mysql}
  [ -d "$schema" ] || die "no schema folder $schema"
  for f in "$schema"/0*.sql; do
    [ -f "$f" ] || continue
    admin --database="$db" < "$f" || die "loading $f into $db failed"
  done
}

write_dsn() {  # file dsn database
  local file=$1 dsn=$2 db=$3
  umask 077
  cat > "$file" <<EOF
[$dsn]
Driver = KestrelMariaDB
Description = private test database $db
Server = 127.0.0.1
Port = $PORT
Database = $db
EOF
}

do_start() {
  SERVER=$(find_bin mariadbd mysqld) || die "mariadbd not found (package mariadb-server)"
  INSTALL=$(find_bin mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
  CLIENT=$(find_bin mariadb mysql) || die "mariadb client not found (package mariadb-client)"
  local driver
  driver=$(find_driver) || die "MariaDB ODBC driver not found (package odbc-mariadb)"

  do_stop
  rm -rf "$dir/data" "$dir/scratch"
  mkdir -p "$dir/data" "$dir/scratch"

  # A unix socket path must stay under ~100 bytes.
  local sockdir=$dir
  if [ ${#dir} -gt 80 ]; then sockdir=$(mktemp -d /tmp/kestrel-mdb.XXXXXX); fi
  local sock=$sockdir/mariadbd.sock

  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi

  local socket_user=()
  if [ "$(id -u)" -ne 0 ]; then socket_user=(--auth-root-socket-user="$(id -un)"); fi
  # A temporary folder of its own: servers set up side by side never share one.
  mkdir -p "$dir/tmp"
  "$INSTALL" --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=socket \
    "${socket_user[@]}" --skip-test-db > "$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; die "install-db failed"; }

  umask 077
  cat > "$client_cnf" <<EOF
[client]
socket = $sock
user = $(id -un)
default-character-set = utf8mb4
EOF
  # Socket authentication: the OS user that runs this is the admin account.

  local tries=0 port started=0
  while [ $tries -lt 20 ] && [ $started -eq 0 ]; do
    tries=$((tries + 1))
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if port_in_use "$port"; then continue; fi
    rm -f "$sock" "$pidfile"
    setsid "$SERVER" --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$sock" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --skip-name-resolve \
      --log-error="$dir/mariadbd.err" --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=64M \
      --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
      --max-connections=500 --sql-mode=STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION \
      < /dev/null > /dev/null 2>&1 &
    local spid=$!
    for _ in $(seq 1 600); do
      if ! kill -0 "$spid" 2>/dev/null; then break; fi
      if [ -S "$sock" ] && admin -e 'SELECT 1' >/dev/null 2>&1; then started=1; break; fi
      sleep 0.1
    done
    if [ $started -eq 0 ]; then
      kill "$spid" 2>/dev/null || true
      wait "$spid" 2>/dev/null || true
      # A port taken in between makes the server exit at once; try another.
      if ! grep -qiE 'bind|address already in use' "$dir/mariadbd.err" 2>/dev/null; then
        tail -n 20 "$dir/mariadbd.err" >&2 || true
        die "mariadbd did not start"
      fi
    fi
  done
  [ $started -eq 1 ] || die "no free port found for mariadbd"
  PORT=$port
  printf 'SOCKDIR=%q\nSOCK=%q\nPORT=%q\n' "$sockdir" "$sock" "$port" > "$state"

  local dsn=${KESTREL_TEST_DSN:-kestrel_test}
  local user=${KESTREL_TEST_DB_USER:-kestrel}
  local pw=${KESTREL_TEST_DB_PASSWORD:-}
  if [ -z "$pw" ]; then pw=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n'); fi
  case "$pw" in *"'"*|*'\'*) die "the test password must not hold quotes or backslashes";; esac
  local dbname=kestrel

  admin <<EOF
CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4;
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost';
EOF
  load_schema "$dbname"

  cat > "$dir/odbcinst.ini" <<EOF
[KestrelMariaDB]
Description = MariaDB Connector/ODBC
Driver = $driver
Threading = 2
EOF
  write_dsn "$dir/odbc.ini" "$dsn" "$dbname"

  cat > "$envfile" <<EOF
export ODBCINI=$(printf %q "$dir/odbc.ini")
export ODBCSYSINI=$(printf %q "$dir")
export KESTREL_TEST_DSN=$(printf %q "$dsn")
export KESTREL_TEST_DB_USER=$(printf %q "$user")
export KESTREL_TEST_DB_PASSWORD=$(printf %q "$pw")
export KESTREL_TEST_DB_NAME=$(printf %q "$dbname")
export KESTREL_TEST_DB_PORT=$(printf %q "$port")
export KESTREL_TEST_DB_SOCKET=$(printf %q "$sock")
export KESTREL_MARIADB_DIR=$(printf %q "$dir")
EOF
  echo "mariadb-private: server on 127.0.0.1:$port, DSN $dsn, folder $dir"
}

valid_name() {
  [[ "$1" =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "bad database name '$1'"
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  env)
    [ -f "$envfile" ] || die "no server set up in $dir"
    cat "$envfile" ;;
  newdb|dropdb)
    name=${3:-}
    valid_name "$name"
    running_pid >/dev/null || die "no server running in $dir"
    CLIENT=$(find_bin mariadb mysql) || die "mariadb client not found"
    # shellcheck disable=SC1090
    . "$state"
    if [ "$cmd" = newdb ]; then
      admin -e "DROP DATABASE IF EXISTS \`$name\`"  # a leftover of a dead process
      admin -e "CREATE DATABASE \`$name\` CHARACTER SET utf8mb4"
      collation=${4:-}
      if [ -n "$collation" ]; then
        [[ "$collation" =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "bad collation name '$collation'"
        admin -e "ALTER DATABASE \`$name\` COLLATE $collation"
      fi
      load_schema "$name"
      # The fixture's DSN stays visible beside the new one.
      write_dsn "$dir/scratch/$name.odbc.ini.tmp" "$name" "$name"
      { cat "$dir/odbc.ini"; echo; cat "$dir/scratch/$name.odbc.ini.tmp"; } > "$dir/scratch/$name.odbc.ini"
      rm -f "$dir/scratch/$name.odbc.ini.tmp"
      echo "$dir/scratch/$name.odbc.ini"
    else
      admin -e "DROP DATABASE IF EXISTS \`$name\`"
      rm -f "$dir/scratch/$name.odbc.ini"
    fi ;;
  *) die "unknown command $cmd" ;;
esac
