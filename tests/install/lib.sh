# Shared by the install tests: checks that count, and the test gateway.
# Each check prints what failed; finish ends the script with the tally.
passed=0
failed=0

ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then ok; else bad "$what"; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# start_testgw TESTGW EVENTS: the gateway on a free port; sets GW_PID, GW_PORT.
start_testgw() {
  "$1" --login SP0001 --secret S3cret --port 0 --bind 127.0.0.1 --version 48 --no-report \
    --events "$2.log" </dev/null >"$2" 2>&1 &
  GW_PID=$!
  GW_PORT=
  for _ in $(seq 100); do
    GW_PORT=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$2" | head -n1)
    [ -n "$GW_PORT" ] && return 0
    sleep 0.1
  done
  echo "testgw did not start:"; cat "$2"
  return 1
}
stop_testgw() {
  if [ -n "${GW_PID:-}" ]; then kill "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  GW_PID=
}

# submits_seen EVENTS: how many submits of "hello" the gateway answered with 0.
submits_seen() {
  grep -c $'^SUBMIT\t.*content=68656c6c6f.*result=0' "$1.log" 2>/dev/null || true
}
