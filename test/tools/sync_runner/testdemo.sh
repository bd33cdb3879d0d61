#!/usr/bin/env bash
# The demo script's own guards, which act before it builds or starts anything: its usage, a second demo on the
# same state, a folder mixed with the state. usage: testdemo.sh TOP
set -uo pipefail
top=$1
work=$(mktemp -d)
holder=""
cleanup() {
  if [[ -n "$holder" ]]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
contains() { [[ "$1" == *"$2"* ]]; }

# --help: the usage on standard output, status 0, nothing made.
out=$(ZYN_DEMO_STATE=$work/help-state HOME=$work/home "$top/scripts/demo" --help 2>&1)
status=$?
check "--help exits 0" test "$status" -eq 0
check "--help prints the usage" contains "$out" "usage: scripts/demo [FOLDER]"
check "--help makes no state" test ! -e "$work/help-state"
out=$(ZYN_DEMO_STATE=$work/help-state "$top/scripts/demo" --no-such-option 2>&1)
status=$?
check "an unknown option is refused" test "$status" -eq 2
check "the refusal shows the usage" contains "$out" "usage: scripts/demo"

# A first demo's files, and a stand-in for it that holds the state's lock as a running demo does.
state=$work/state
mkdir -p "$state"
chmod 700 "$state"
echo 4242 >"$state/port"
echo 4343 >"$state/runner.pid"
(
  exec 9<>"$state/demo.lock"
  flock 9
  printf '%s\n' "$BASHPID" >"$state/demo.lock"
  touch "$work/held"
  exec sleep 600
) &
holder=$!
for _ in $(seq 200); do [[ -e "$work/held" ]] && break; sleep 0.05; done
out=$(ZYN_DEMO_STATE=$state "$top/scripts/demo" "$work/folder" 2>&1)
status=$?
check "a second demo on the same state is refused" test "$status" -eq 1
check "the refusal names the first demo's process" contains "$out" "another demo (process $holder) is running on $state"
check "the first demo's port file is untouched" test "$(cat "$state/port")" = 4242
check "the first demo's runner id is untouched" test "$(cat "$state/runner.pid")" = 4343
check "the second demo made no folder" test ! -e "$work/folder"

# The folder and the state apart, both ways; checked before any build.
kill "$holder"
wait "$holder" 2>/dev/null
holder=""
for folder in "$state/inside" "$work"; do
  out=$(ZYN_DEMO_STATE=$state "$top/scripts/demo" "$folder" 2>&1)
  status=$?
  check "the folder $folder is refused beside the state" test "$status" -eq 1
  check "the refusal says why for $folder" contains "$out" "must lie apart"
done

exit $((failures > 0))
