#!/usr/bin/env bash
# The tour: starts the development cloud (velvo-cloud) and one simulated
# device (velvo-sim) on loopback, each in a temporary directory, and walks
# through what the kit does: device information, the method list, a
# configuration change, a file written and read back, a firmware update
# with its progress bar, the stored-data announcements, and a reboot after
# which the device comes back with the same identity. Exits 0 only if every
# step worked, and leaves no process behind.
#
#   scripts/tour.sh BUILD_DIR           the tour
#   scripts/tour.sh BUILD_DIR --stay    start cloud and device, leave them
#                                       running until Ctrl-C
#
# BUILD_DIR holds the built apps/velvo-cloud and apps/velvo-sim.
# VELVO_TOUR_KEEP=1 keeps the temporary directory (logs) afterwards.
set -uo pipefail
. "$(dirname "$0")/lib/proc.sh"

build=${1:?usage: tour.sh BUILD_DIR [--stay]}
mode=${2:-tour}
cloud_bin=$(cd "$build/apps/velvo-cloud" 2>/dev/null && pwd)/velvo-cloud
sim_bin=$(cd "$build/apps/velvo-sim" 2>/dev/null && pwd)/velvo-sim
for b in "$cloud_bin" "$sim_bin"; do
  [ -x "$b" ] || { echo "tour: $b is not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velvo-tour.XXXXXX")
cloud_dir=$tmp/cloud
device_dir=$tmp/device
cloud_pid=
sim_pid=
device=sim1

cleanup() {
  stop_process "$sim_pid"
  stop_process "$cloud_pid"
  sim_pid= cloud_pid=
  exec 3>&- 2>/dev/null
  if [ "${VELVO_TOUR_KEEP:-0}" = 1 ]; then
    echo "tour: files kept in $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
if [ "$mode" = --stay ]; then
  trap 'echo; echo "stopping cloud and device"; exit 0' INT TERM  # the way to end it
else
  trap 'exit 130' INT TERM
fi

fail() {
  echo "FAILED: $*" >&2
  for log in "$tmp/cloud.log" "$tmp/device.log"; do
    [ -f "$log" ] || continue
    echo "--- last lines of $(basename "$log"):" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
  done
  exit 1
}

step_no=0
step() {
  step_no=$((step_no + 1))
  printf '\n== %d. %s\n' "$step_no" "$*"
}

vc() { "$cloud_bin" "$@" --data-dir "$cloud_dir"; }

# Waits until the command succeeds: wait_for SECONDS WHAT COMMAND...
wait_for() {
  local seconds=$1 what=$2
  shift 2
  until_true "$seconds" "$@" || fail "$what (waited ${seconds} s)"
}

device_state() { vc devices | awk -v d="$device" '$1 == d { print $2 }'; }
is_online() { [ "$(device_state)" = online ]; }
# Waits for the device's link; a device that ends meanwhile fails at once.
online_or_ended() { ! running "$sim_pid" || is_online; }
wait_online() {
  until_true 30 online_or_ended || fail "$device did not come online in 30 s"
  if ! running "$sim_pid"; then
    wait "$sim_pid"
    fail "$device ended (status $?) before it came online"
  fi
}
is_offline() { [ "$(device_state)" = offline ]; }
serving() { [ -s "$cloud_dir/endpoints" ]; }
endpoint() { awk -v k="$1" '$1 == k { print $2 }' "$cloud_dir/endpoints"; }

start_cloud() {
  "$cloud_bin" serve --data-dir "$cloud_dir" --ws-port 0 --api-port 0 --sntp-port 0 \
    >>"$tmp/cloud.log" 2>&1 3>&- &
  cloud_pid=$!
  wait_for 10 "the cloud did not start" serving
}

# The device reads its console from a pipe that stays open, so a console
# command can be written to it at any time: echo ll 3 > $tmp/console.
start_device() {
  "$sim_bin" --data-dir "$device_dir" --password-file "$tmp/$device.pass" --url "$(endpoint device)" \
    --ca-file "$(endpoint ca)" --sntp "$(endpoint sntp)" --sensor 2 --flash-delay 300 \
    <"$tmp/console" >>"$tmp/device.log" 2>&1 3>&- &
  sim_pid=$!
}

mkfifo "$tmp/console"
exec 3<>"$tmp/console"

step "Start the development cloud (certificates, operator token and SNTP server on first start)"
vc add-device "$device" --password-file "$tmp/$device.pass" 2>/dev/null || fail "add-device"
start_cloud
sed 's/^/  /' "$tmp/cloud.log"

step "Start the simulated device $device and wait until it is online"
start_device
wait_online
vc devices

if [ "$mode" = --stay ]; then
  # Files for the lines below to send.
  echo "notes for the device" >"$tmp/notes.txt"
  head -c 6144 /dev/urandom >"$tmp/firmware.bin"
  cat <<EOF

The cloud and the device $device run now. Try, in another terminal:

  export VELVO_CLOUD_DIR=$cloud_dir PATH=$(dirname "$cloud_bin"):\$PATH
  velvo-cloud devices
  velvo-cloud call $device Sys.GetInfo
  velvo-cloud call $device Sys.Set '{"name":"demo.color","value":"blue"}'
  velvo-cloud put $device $tmp/notes.txt && velvo-cloud get $device notes.txt $tmp/copy.txt
  velvo-cloud ota $device $tmp/firmware.bin
  velvo-cloud watch $device                # notifications as they come
  velvo-cloud call $device Sys.Reboot      # this script starts the device again
  velvo-cloud help                         # every command; help COMMAND for one
  velvo-cloud console --open               # the web console in your browser

Device console:  echo 'set debug.level 3' > $tmp/console
Logs:            $tmp/cloud.log  $tmp/device.log
Press Ctrl-C here to stop both.
EOF
  # Acts as the device's power supply: a device that ends (a reboot) is
  # started again; a device that fails is not.
  while kill -0 "$cloud_pid" 2>/dev/null; do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid"
      status=$?
      [ $status -eq 0 ] || fail "$device ended with status $status"
      echo "$(date +%T) $device restarts"
      start_device
    fi
    sleep 0.5
  done
  fail "the cloud ended"
fi

step "Device information (Sys.GetInfo)"
vc call "$device" Sys.GetInfo || fail "Sys.GetInfo"
chip_id=$(vc call "$device" Sys.GetInfo --path '$.id') || fail "Sys.GetInfo id"
public_key=$(vc call "$device" Sys.GetInfo --path '$.public_key') || fail "Sys.GetInfo public_key"
[ -n "$chip_id" ] && [ -n "$public_key" ] || fail "Sys.GetInfo has no id or public key"

step "The device's methods (RPC.List)"
methods=$(vc call "$device" RPC.List) || fail "RPC.List"
echo "$methods"
for m in Sys.GetInfo Sys.Set Sys.Reboot FS.Get FS.Put OTA.Begin OTA.Write OTA.End; do
  grep -q "\"$m\"" <<<"$methods" || fail "RPC.List lacks $m"
done

step "A configuration change (Sys.Set), read back from the device's velvo.cfg"
result=$(vc call "$device" Sys.Set '{"name":"demo.greeting","value":"hello from the tour"}' \
  --path '$.result') || fail "Sys.Set"
[ "$result" = 0 ] || fail "Sys.Set answered result $result"
vc get "$device" velvo.cfg "$tmp/velvo.cfg" || fail "reading velvo.cfg"
grep -x 'demo.greeting hello from the tour' "$tmp/velvo.cfg" || fail "velvo.cfg lacks the new entry"

step "A file written to the device in chunks (FS.Put), listed (FS.List) and read back (FS.Get)"
head -c 10000 /dev/urandom >"$tmp/demo.bin"
vc put "$device" "$tmp/demo.bin" demo.bin --chunk 2048 || fail "put demo.bin"
vc call "$device" FS.List || fail "FS.List"
vc get "$device" demo.bin "$tmp/demo.back" --chunk 3000 || fail "get demo.bin"
cmp "$tmp/demo.bin" "$tmp/demo.back" || fail "the file read back differs from the one written"
echo "the 10000 bytes read back are the ones written"

step "A firmware update (OTA.Begin, OTA.Write, OTA.End); the bar follows the device's State.Set"
head -c 6144 /dev/urandom >"$tmp/firmware.bin"
vc ota "$device" "$tmp/firmware.bin" --chunk 1024 || fail "firmware update"
cmp "$tmp/firmware.bin" "$device_dir/velvo.ota" || fail "the device's update area differs from the image sent"
echo "the device's update area (velvo.ota) holds the 6144 bytes sent; it checked their SHA-256"

step "Stored data: the device stores a sensor reading every 2 s and announces it (DB.NewData)"
vc watch "$device" --method DB.NewData --count 2 --seconds 20 || fail "no DB.NewData announcements"
vc get "$device" velvo.unsent "$tmp/velvo.unsent" || fail "reading velvo.unsent"
echo "the device's stored records (velvo.unsent), last lines:"
tail -n 3 "$tmp/velvo.unsent" | sed 's/^/  /'
grep -q '^sensor {"temperature":' "$tmp/velvo.unsent" || fail "velvo.unsent holds no sensor record"

step "Reboot (Sys.Reboot): the device ends, starts again and reconnects as the same device"
[ "$(vc call "$device" Sys.Reboot)" = true ] || fail "Sys.Reboot did not answer true"
until_ended 10 "$sim_pid" || fail "$device did not end after Sys.Reboot"
wait "$sim_pid"
status=$?
sim_pid=
[ $status -eq 0 ] || fail "$device ended with status $status after Sys.Reboot"
wait_for 10 "the cloud still shows $device online" is_offline
echo "$device ended with status 0 and went offline; starting it again"
start_device
wait_online
vc devices
[ "$(vc call "$device" Sys.GetInfo --path '$.public_key')" = "$public_key" ] ||
  fail "$device came back with another public key"
[ "$(vc call "$device" Sys.GetInfo --path '$.id')" = "$chip_id" ] || fail "$device came back with another id"
uptime=$(vc call "$device" Sys.GetInfo --path '$.uptime')
echo "same id ($chip_id) and public key ($public_key); uptime now ${uptime} s"

step "Everything the device announced, as the cloud kept it (velvo-cloud events)"
vc events "$device" >"$tmp/events" || fail "events"
tail -n 8 "$tmp/events"
for kind in online offline State.Set DB.NewData; do
  grep -q " $kind" "$tmp/events" || fail "no $kind event was kept"
done
echo "($(wc -l <"$tmp/events") events kept for $device)"

step "Stop: the device is switched off, the cloud ends cleanly on SIGTERM"
stop_process "$sim_pid"
sim_pid=
kill -TERM "$cloud_pid"
wait "$cloud_pid"
status=$?
cloud_pid=
[ $status -eq 0 ] || fail "the cloud ended with status $status"
tail -n 1 "$tmp/cloud.log"

printf '\nTour complete: all %d steps worked.\n' "$step_no"
