#!/usr/bin/env bash
# Fails when a POSIX header is included outside the port folders
# (src/port/*/) and the POSIX file-system back-end: everything else of the
# library reaches the board through include/velvo_port.h, so that it builds
# for a board as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

posix='(unistd|pthread|fcntl|dirent|poll|termios|netdb|semaphore|sched|dlfcn|pwd|grp|syslog|spawn|ifaddrs|stdio_ext|sys/[a-z_/]+|netinet/[a-z_]+|arpa/[a-z_]+|net/[a-z_]+)\.h'

# Files of the socket layer that still use the system's socket headers
# directly, each with the headers it may use. The socket seam (src/net
# with a POSIX and an lwIP back-end, branch lwip) takes these calls over;
# drop the entries it makes unneeded.
temporary=(
  'src/net/sock.cpp:*'
  'src/net/ready_poll.cpp:poll.h'
  'src/net/ready_epoll.cpp:poll.h sys/epoll.h unistd.h'
  'src/net/http_static.cpp:netinet/in.h netinet/tcp.h sys/socket.h'
  'src/net/tls.cpp:sys/socket.h'
  'src/agent/lock.cpp:sys/socket.h'
  'src/agent/cloud_link.cpp:sys/socket.h'
)

allowed() {  # file header
  case "$1" in
    src/port/*/*|src/fs/fs_posix.cpp) return 0 ;;
  esac
  local entry
  for entry in "${temporary[@]}"; do
    [ "${entry%%:*}" = "$1" ] || continue
    local headers=" ${entry#*:} "
    [ "$headers" = " * " ] && return 0
    case "$headers" in *" $2 "*) return 0 ;; esac
  done
  return 1
}

bad=0
while IFS=: read -r file line text; do
  header=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/' <<<"$text")
  if ! allowed "$file" "$header"; then
    echo "$file:$line: POSIX header <$header> outside the port layer" >&2
    bad=1
  fi
done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$posix>" src include examples/port || true)
[ $bad -eq 0 ] && echo "port layer: no POSIX header outside src/port and the POSIX file system"
exit $bad
