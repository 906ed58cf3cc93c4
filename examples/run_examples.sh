#!/usr/bin/env bash
# Runs the example programs together on loopback: the echo server with a
# client against it, the UDP pair, and the MQTT client against the example
# broker. Exits 0 only if every program worked; no process is left behind.
#   examples/run_examples.sh BIN_DIR
set -uo pipefail
. "$(dirname "$0")/../scripts/lib/proc.sh"
bin=${1:?usage: run_examples.sh BIN_DIR}
tmp=$(mktemp -d)
server_pid=
cleanup() {
  stop_process "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$tmp/server.log" ] && sed 's/^/  server: /' "$tmp/server.log" >&2; exit 1; }

listening_port() { sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/server.log"; }
listening_or_ended() { [ -n "$(listening_port)" ] || ! running "$server_pid"; }

# start_server NAME ARGS...: runs a server of the examples in the background
# on a port the system picks, and sets $port from its "listening on" line.
start_server() {
  local name=$1
  shift
  "$bin/$name" "$@" >"$tmp/server.log" 2>&1 &
  server_pid=$!
  until_true 5 listening_or_ended || fail "$name did not start listening"
  running "$server_pid" || fail "$name exited early"
  port=$(listening_port)
  echo "== $name listening on port $port"
}

# finish_server NAME: a server started with --once ends by itself after its
# client is gone; it must do so with status 0.
finish_server() {
  local name=$1 status
  until_ended 5 "$server_pid" || fail "$name did not exit after its client"
  wait "$server_pid"
  status=$?
  server_pid=
  [ $status -eq 0 ] || fail "$name exited with status $status"
  sed "s/^/  $name: /" "$tmp/server.log"
}

start_server echo_server tcp://127.0.0.1:0 --once
"$bin/echo_client" "tcp://127.0.0.1:$port" 20 || fail "echo_client"
finish_server echo_server

echo "== udp_pair"
"$bin/udp_pair" 5 || fail "udp_pair"

# The MQTT client subscribes, publishes to its own topic, prints the message
# when the broker forwards it back and disconnects; the broker then ends.
start_server mqtt_broker mqtt://127.0.0.1:0 --once
"$bin/mqtt_client" "mqtt://127.0.0.1:$port" -t demo/hello -m "hello, broker" -n 1 -w 5 ||
  fail "mqtt_client"
finish_server mqtt_broker

echo "All examples worked."
