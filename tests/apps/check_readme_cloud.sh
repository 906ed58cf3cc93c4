#!/usr/bin/env bash
# Runs the README's "Pointing the simulator at a cloud" lines as a user
# pastes them into a fresh shell at the top of the source tree: only the
# build directory and /tmp are replaced by this build's and a temporary one.
# They must end with status 0 after the device answered Sys.GetInfo, and
# leave nothing running.
#   check_readme_cloud.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAILED: $*" >&2
  tail -n 20 "$tmp"/*.log "$tmp"/out 2>/dev/null >&2
  exit 1
}

# The section's first block of indented lines.
awk '/^### Pointing the simulator at a cloud/ { on = 1; next }
     on && /^#/ { exit }
     on && /^    / { block = 1; sub(/^    /, ""); print; next }
     on && block && !/^    / { exit }' "$src/README.md" >"$tmp/block"
[ -s "$tmp/block" ] || fail "README.md has no lines under \"Pointing the simulator at a cloud\""
grep -q 'velvo-cloud serve' "$tmp/block" || fail "the lines never start the cloud"
# /tmp first: this build may itself lie below /tmp.
sed -e "s|/tmp/|$tmp/|g" -e "s|\$PWD/build/plain|$build|g" "$tmp/block" >"$tmp/lines.sh"

# A fresh shell: no cloud directory, no token, nothing of ours on PATH. The
# lines run one by one; a failing line ends them. Whatever they left
# running is stopped afterwards and counts as a failure.
cat >"$tmp/run.sh" <<SCRIPT
set -e
cd "$src"
. "$tmp/lines.sh"
wait
SCRIPT
env -i HOME="$tmp" PATH=/usr/bin:/bin TERM=dumb timeout 120 bash "$tmp/run.sh" >"$tmp/out" 2>&1
status=$?
left=$(ps -eo pid=,args= | grep -F "$tmp/" | grep -v -e grep -e check_readme | awk '{print $1}')
for pid in $left; do kill "$pid" 2>/dev/null; done
[ $status -eq 0 ] || fail "the lines ended with status $status"
[ -z "$left" ] || fail "the lines left processes running: $left"
grep -q '"fw_version": "1.2.15-simulator"' "$tmp/out" || fail "Sys.GetInfo did not answer"
grep -q 'velvo-sim: online' "$tmp/dev1.log" || fail "the simulator never said it was online"
echo "README cloud lines: ok"
