#!/usr/bin/env bash
# Runs ado_layer once with a few rows in a scratch database of the private
# MariaDB server the test fixture started (its folder in KESTREL_MARIADB_DIR).
set -euo pipefail
exe=$1 script=$2 rows=${3:-50}
name="adobench$$"
bash "$script" newdb "$KESTREL_MARIADB_DIR" "$name" >/dev/null
trap 'bash "$script" dropdb "$KESTREL_MARIADB_DIR" "$name" >/dev/null 2>&1 || true' EXIT
ODBCINI="$KESTREL_MARIADB_DIR/scratch/$name.odbc.ini" \
  "$exe" --dsn "$name" --user "$KESTREL_TEST_DB_USER" --rows "$rows" --connections "1 4"
