#!/usr/bin/env bash
# Checks that the README shows the device program (examples/device) as it
# is, builds it against the installed library with pkg-config and with
# find_package, and runs the second (static) build against the development
# cloud: it must come online, report its application name and announce
# stored data.
#   check_device_example.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib/proc.sh"
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
cloud_pid= device_pid= method_pid=
cleanup() {
  for pid in $method_pid $device_pid $cloud_pid; do stop_process "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  tail -n 20 "$tmp"/*.log >&2 2>/dev/null
  exit 1
}
vc() { "$build/apps/velvo-cloud/velvo-cloud" "$@" --data-dir "$tmp/cloud"; }

# The README shows both programs whole: each of their lines, indented.
for program in main.c method.c; do
  while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF "    $line" "$src/README.md" || fail "README.md lacks the $program line: $line"
  done <"$src/examples/device/$program"
done

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "install"
extra=()
grep -q '^VELVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && extra=(-fsanitize=address,undefined)
export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib/x86_64-linux-gnu/pkgconfig"
cc -Wall -Wextra -Werror "${extra[@]}" -o "$tmp/device" "$src/examples/device/main.c" \
  $(pkg-config --cflags --libs velvo) || fail "build with pkg-config"
cmake -S "$src/examples/device" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${extra[*]:-}" -DCMAKE_EXE_LINKER_FLAGS="${extra[*]:-}" \
  >/dev/null && cmake --build "$tmp/cmake-build" >/dev/null || fail "build with find_package"

password=$(vc add-device ex1 2>/dev/null) || fail "add-device"
password2=$(vc add-device ex2 2>/dev/null) || fail "add-device"
"$build/apps/velvo-cloud/velvo-cloud" serve --data-dir "$tmp/cloud" --ws-port 0 --api-port 0 \
  --sntp-port 0 >"$tmp/cloud.log" 2>&1 &
cloud_pid=$!
until_true 10 test -s "$tmp/cloud/endpoints" || fail "the cloud did not start"
endpoint() { vc endpoints "$1"; }

DEVICE_PASSWORD=$password VELVO_DATA_DIR=$tmp/data VELVO_CA_FILE=$(endpoint ca) \
  VELVO_SNTP_URL=$(endpoint sntp) "$tmp/cmake-build/device" "$(endpoint device)" \
  >"$tmp/device.log" 2>&1 &
device_pid=$!
until_true 20 grep -q ': online$' "$tmp/device.log" || fail "the device did not come online"
[ "$(vc call ex1 Sys.GetInfo --path '$.app')" = my-device ] || fail "Sys.GetInfo app"
[ "$(vc call ex1 Sys.GetInfo --path '$.fw_version')" = 1.2.15-example ] || fail "Sys.GetInfo fw_version"
vc watch ex1 --method DB.NewData --count 1 --seconds 15 >/dev/null || fail "no DB.NewData"
grep -q '^counter {"n":1}$' "$tmp/data/velvo.unsent" || fail "the stored record"

# The program with a method of its own.
DEVICE_PASSWORD=$password2 VELVO_DATA_DIR=$tmp/data2 VELVO_CA_FILE=$(endpoint ca) \
  VELVO_SNTP_URL=$(endpoint sntp) "$tmp/cmake-build/device_method" "$(endpoint device)" \
  >"$tmp/method.log" 2>&1 &
method_pid=$!
vc wait ex2 --seconds 20 2>/dev/null || fail "the device with its own method did not come online"
[ "$(vc call ex2 Demo.Add '{"a":2,"b":3.5}' --path '$.sum')" = 5.5 ] || fail "Demo.Add"
vc call ex2 RPC.List | grep -q '"Demo.Add"' || fail "RPC.List lacks Demo.Add"
refused=$(vc call ex2 Demo.Add '{"a":2}' 2>&1)
grep -q 'numbers a and b expected' <<<"$refused" || fail "Demo.Add without b: $refused"
vc call ex2 Sys.GetInfo --path '$.app' | grep -qx my-device || fail "the agent's own methods"
echo "device example: ok"
