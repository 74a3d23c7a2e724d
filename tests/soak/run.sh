#!/usr/bin/env bash
# Runs the soak tests against a private MariaDB server of their own.
#   tests/soak/run.sh [build-dir] [seconds]     (defaults: build-test, 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build-test}" && pwd)
export SOAK_SECONDS=${2:-60}
db=$(mktemp -d /tmp/kestrel-soak-db.XXXXXX)
trap 'bash "$here/../mariadb/mariadb-private.sh" stop "$db" >/dev/null 2>&1 || true; rm -rf "$db"' EXIT
bash "$here/../mariadb/mariadb-private.sh" start "$db" >/dev/null
eval "$(bash "$here/../mariadb/mariadb-private.sh" env "$db")"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
"$build/tests/soak/e2e_soak"
