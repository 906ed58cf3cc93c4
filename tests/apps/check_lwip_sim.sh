#!/usr/bin/env bash
# The device simulator built on lwIP (VELVO_LWIP) against the development
# cloud. The simulator's TCP/IP is lwIP's, on a tap device in a network
# namespace made here; the cloud and a DNS server (dnsmasq) run in that
# namespace, whose addresses (192.168.77.0/24) exist nowhere else. The
# simulator learns the cloud's address from the DNS server by name and its
# time from the cloud's SNTP server; then, over the TLS link: Sys.GetInfo,
# 100 KB written and read back, a firmware update, and the link back after
# the cloud restarts.
#   check_lwip_sim.sh BUILD_DIR LWIP_SIM
# BUILD_DIR holds the host build's velvo-cloud, LWIP_SIM the simulator of a
# -DVELVO_LWIP=ON build. Needs root and /dev/net/tun; without them (or
# without LWIP_SIM) it says so and skips (status 77), unless CI=true.
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib/proc.sh"
build=$(cd "$1" && pwd)
sim_bin=$2
cloud_bin=$build/apps/velvo-cloud/velvo-cloud

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: cannot run under CI: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a network namespace with a tap device)"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
command -v ip >/dev/null || skip "needs ip (iproute2)"
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$dnsmasq" ] || skip "needs dnsmasq (dnsmasq-base)"
[ -x "$sim_bin" ] || skip "$sim_bin is not built (cmake -S . -B build/lwip -DVELVO_LWIP=ON)"
[ -x "$cloud_bin" ] || { echo "FAILED: $cloud_bin is not built" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velvo-lwip.XXXXXX")
ns=velvo-lwip-$$-$RANDOM
net=192.168.77
host=cloud.lwip.test
device=sim1
cloud_pid= sim_pid= dns_pid=
cleanup() {
  stop_process "$sim_pid"
  stop_process "$cloud_pid"
  stop_process "$dns_pid"
  exec 3>&- 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAILED: $*" >&2
  for log in "$tmp"/*.log; do
    echo "--- last lines of $(basename "$log"):" >&2
    tail -n ${VELVO_LOG_LINES:-20} "$log" >&2
  done
  exit 1
}
# Background programs are started by ip netns exec itself, never through a
# function, so that $! is the program's id (ip netns exec runs it in its
# own place).
vc() { ip netns exec "$ns" "$cloud_bin" "$@" --data-dir "$tmp/cloud"; }

# Waits until the command succeeds: wait_for SECONDS WHAT COMMAND...
sim_ended() { [ -n "$sim_pid" ] && ! running "$sim_pid"; }
done_or_sim_ended() { "$@" || sim_ended; }
wait_for() {
  local seconds=$1 what=$2
  shift 2
  until_true "$seconds" done_or_sim_ended "$@" || fail "$what (waited $seconds s)"
  sim_ended && fail "the simulator ended: $what"
  return 0
}
endpoint() { awk -v k="$1" '$1 == k { print $2 }' "$tmp/cloud/endpoints"; }
serving() { [ -s "$tmp/cloud/endpoints" ]; }
is_online() { [ "$(vc devices | awk -v d="$device" '$1 == d { print $2 }')" = online ]; }
start_cloud() {
  rm -f "$tmp/cloud/endpoints"
  ip netns exec "$ns" "$cloud_bin" serve --data-dir "$tmp/cloud" --listen "$net.1" \
    --cert-name "$host" "$@" >>"$tmp/cloud.log" 2>&1 3>&- &
  cloud_pid=$!
  wait_for 20 "the cloud did not start" serving
}

ip netns add "$ns" || skip "cannot make a network namespace"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev tap0 mode tap || fail "cannot make a tap device"
ip -n "$ns" addr add "$net.1/24" dev tap0
ip -n "$ns" link set tap0 mtu 576 up  # the simulator's MTU (see its --help)

# The name exists only for this server, which only the namespace reaches.
ip netns exec "$ns" "$dnsmasq" --no-daemon --no-resolv --no-hosts --conf-file=/dev/null --user=root \
  --listen-address="$net.1" --bind-interfaces --port=53 --address="/$host/$net.1" \
  --log-queries --pid-file="$tmp/dnsmasq.pid" >"$tmp/dns.log" 2>&1 3>&- &
dns_pid=$!

vc add-device "$device" --password-file "$tmp/$device.pass" >/dev/null 2>&1 || fail "add-device"
start_cloud --ws-port 0 --api-port 0 --sntp-port 0
url=$(endpoint device)
sntp=$(endpoint sntp)
[[ "$url" == "wss://$host:"* ]] || fail "the device endpoint $url does not name $host"
ws_port=${url##*:}
ws_port=${ws_port%%/*}
api_port=$(endpoint api)
api_port=${api_port##*:}
api_port=${api_port%%/*}
sntp_port=${sntp##*:}

# The device clock starts at 1970: the link waits for SNTP's answer.
mkfifo "$tmp/console"
exec 3<>"$tmp/console"
ip netns exec "$ns" "$sim_bin" --tap tap0 --ip "$net.2/24" --gateway "$net.1" --dns "udp://$net.1:53" \
  --url "$url" --ca-file "$(endpoint ca)" --sntp "$sntp" --fresh-clock --flash-delay 0 \
  --data-dir "$tmp/device" --password-file "$tmp/$device.pass" --log-level "2,sntp=4,resolve=3" \
  <"$tmp/console" >>"$tmp/device.log" 2>&1 3>&- &
sim_pid=$!

wait_for 60 "$device did not come online" is_online
grep -q "query\[A\] $host from $net.2" "$tmp/dns.log" || fail "no DNS query for $host from $net.2"
grep -q "$host is $net.1" "$tmp/device.log" || fail "the simulator did not resolve $host"
# The agent's wake-up pair is made of lwIP sockets too.
! grep -q "Cannot create socket pair" "$tmp/device.log" || fail "no wake-up pair on lwIP"
grep -qE 'sntp.* [0-9]{10}\.[0-9]+$' "$tmp/device.log" || fail "no SNTP time in the simulator's log"
# The link is the one lwIP's interface made: the namespace has no $net.2.
grep -q "$device online from $net.2:" "$tmp/cloud.log" || fail "the link did not come from $net.2"

app=$(vc call "$device" Sys.GetInfo --path '$.app') || fail "Sys.GetInfo"
[ "$app" = velvo-sim ] || fail "Sys.GetInfo reports the application $app"

head -c 102400 /dev/urandom >"$tmp/big.bin"
vc put "$device" "$tmp/big.bin" big.bin >/dev/null || fail "FS.Put of 100 KB"
cmp "$tmp/big.bin" "$tmp/device/big.bin" || fail "the device's big.bin differs from the file sent"
vc get "$device" big.bin "$tmp/big.back" >/dev/null || fail "FS.Get of 100 KB"
cmp "$tmp/big.bin" "$tmp/big.back" || fail "the file read back differs from the one written"

head -c 65536 /dev/urandom >"$tmp/firmware.bin"
vc ota "$device" "$tmp/firmware.bin" >/dev/null || fail "firmware update"
cmp "$tmp/firmware.bin" "$tmp/device/velvo.ota" || fail "the update area differs from the image sent"

# The cloud ends; while it is away the device's attempts are refused (lwIP
# reports that as a reset), and once it is back on the same ports the
# device links again.
stop_process "$cloud_pid"
cloud_pid=
wait_for 30 "the simulator did not notice the lost link" grep -q 'velvo-sim: link lost' "$tmp/device.log"
wait_for 30 "no refused attempt" grep -q "velvo-sim: offline: connection refused: no cloud listens at $url" \
  "$tmp/device.log"
start_cloud --ws-port "$ws_port" --api-port "$api_port" --sntp-port "$sntp_port"
wait_for 60 "$device did not come back online" is_online
[ "$(grep -c "$device online from $net.2:" "$tmp/cloud.log")" = 2 ] || fail "no second link from $net.2"
vc call "$device" Sys.GetInfo >/dev/null || fail "Sys.GetInfo after the cloud restarted"
echo "lwIP simulator: DNS, SNTP, TLS link, Sys.GetInfo, 100 KB FS.Put/FS.Get, update and relink worked"
