#!/usr/bin/env bash
# Runs the README's cloud examples as a user pastes them into a fresh shell
# at the top of the source tree: the lines of "Pointing the simulator at a
# cloud" and those of "Fleet". Only the build directory and /tmp are
# replaced by this build's and a temporary one. Each must end with status 0
# after doing what it shows, and leave nothing running.
#   check_readme_cloud.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
tmp=
fail() {
  echo "FAILED: $*" >&2
  tail -n 20 "$tmp"/*.log "$tmp"/out 2>/dev/null >&2
  exit 1
}

# Runs the first block of indented lines under the heading $1 in a fresh
# shell (no cloud directory, no token, nothing of ours on PATH), one line
# after the other; a failing line ends them. Whatever they left running is
# stopped afterwards and counts as a failure. $tmp holds their files, and
# $tmp/out what they printed.
run_section() {
  tmp="$top/$2"
  mkdir -p "$tmp"
  awk -v heading="$1" '
       $0 ~ "^#+ " heading "$" { on = 1; next }
       on && /^#/ { exit }
       on && /^    / { block = 1; sub(/^    /, ""); print; next }
       on && block && !/^    / { exit }' "$src/README.md" >"$tmp/block"
  [ -s "$tmp/block" ] || fail "README.md has no lines under \"$1\""
  grep -q 'velvo-cloud serve' "$tmp/block" || fail "the lines of \"$1\" never start the cloud"
  # /tmp first: this build may itself lie below /tmp.
  sed -e "s|/tmp/|$tmp/|g" -e "s|\$PWD/build/plain|$build|g" "$tmp/block" >"$tmp/lines.sh"
  cat >"$tmp/run.sh" <<SCRIPT
set -e
cd "$src"
. "$tmp/lines.sh"
wait
SCRIPT
  env -i HOME="$tmp" PATH=/usr/bin:/bin TERM=dumb timeout 240 bash "$tmp/run.sh" >"$tmp/out" 2>&1
  local status=$?
  local left
  left=$(ps -eo pid=,args= | grep -F "$tmp/" | grep -v -e grep -e check_readme | awk '{print $1}')
  for pid in $left; do kill "$pid" 2>/dev/null; done
  [ $status -eq 0 ] || fail "the lines of \"$1\" ended with status $status"
  [ -z "$left" ] || fail "the lines of \"$1\" left processes running: $left"
}

run_section "Pointing the simulator at a cloud" pointing
grep -q '"fw_version": "1.2.15-simulator"' "$tmp/out" || fail "Sys.GetInfo did not answer"
grep -q 'velvo-sim: online' "$tmp/dev1.log" || fail "the simulator never said it was online"

run_section "Fleet" fleet
n=$(grep -o 'velvo-cloud fleet [0-9]*' "$tmp/block" | awk '{print $3}')
[ "$(grep -c "^$n of $n devices ok, 0 failed" "$tmp/out")" -eq 2 ] ||
  fail "the call and the update did not both reach all $n devices"
grep -q 'fleet stopped' "$tmp/fleet.log" || fail "the fleet did not stop"
echo "README cloud lines: ok"
