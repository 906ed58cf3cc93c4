#!/usr/bin/env bash
# Runs the example programs together on loopback: the echo server in the
# background with a client against it, then the UDP pair. Exits 0 only if
# every program worked; no process is left behind.
#   examples/run_examples.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: run_examples.sh BIN_DIR}
tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$tmp/server.log" ] && sed 's/^/  server: /' "$tmp/server.log" >&2; exit 1; }

# The server picks a free port and prints it.
"$bin/echo_server" tcp://127.0.0.1:0 --once >"$tmp/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "echo_server exited early"
  sleep 0.05
done
[ -n "$port" ] || fail "echo_server did not start listening"
echo "== echo_server listening on port $port"

"$bin/echo_client" "tcp://127.0.0.1:$port" 20 || fail "echo_client"

# With --once the server ends by itself after its client is gone.
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$server_pid" 2>/dev/null && fail "echo_server did not exit after its client"
wait "$server_pid"
status=$?
server_pid=
[ $status -eq 0 ] || fail "echo_server exited with status $status"
sed 's/^/  server: /' "$tmp/server.log"

echo "== udp_pair"
"$bin/udp_pair" 5 || fail "udp_pair"

# --- MQTT: the client against the example broker -------------------------------
# The client subscribes, publishes to its own topic, prints the message when
# the broker forwards it back and disconnects; the broker (--once) then ends.
"$bin/mqtt_broker" mqtt://127.0.0.1:0 --once >"$tmp/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "mqtt_broker exited early"
  sleep 0.05
done
[ -n "$port" ] || fail "mqtt_broker did not start listening"
echo "== mqtt_broker listening on port $port"
"$bin/mqtt_client" "mqtt://127.0.0.1:$port" -t demo/hello -m "hello, broker" -n 1 -w 5 ||
  fail "mqtt_client"
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$server_pid" 2>/dev/null && fail "mqtt_broker did not exit after its client"
wait "$server_pid"
status=$?
server_pid=
[ $status -eq 0 ] || fail "mqtt_broker exited with status $status"
sed 's/^/  broker: /' "$tmp/server.log"
# --- end of MQTT ------------------------------------------------------------------

echo "All examples worked."
