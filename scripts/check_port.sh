#!/usr/bin/env bash
# Fails when a POSIX header is included outside the port folders
# (src/port/*/) and the POSIX file-system back-end: everything else of the
# library reaches the board through include/velvo_port.h, so that it builds
# for a board as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

posix='(unistd|pthread|fcntl|dirent|poll|termios|netdb|semaphore|sched|dlfcn|pwd|grp|syslog|spawn|ifaddrs|stdio_ext|sys/[a-z_/]+|netinet/[a-z_]+|arpa/[a-z_]+|net/[a-z_]+)\.h'

# The socket seam and its back-ends (src/net/sockets.h: the system's
# sockets or lwIP's, chosen at build time), and the epoll back-end of
# readiness, which only a Linux build compiles.
seam=(
  'src/net/sockets.h:netinet/in.h netinet/tcp.h poll.h sys/socket.h'
  'src/net/sockets_posix.cpp:*'
  'src/net/sockets_lwip.cpp:*'
  'src/net/ready_epoll.cpp:poll.h sys/epoll.h unistd.h'
)

allowed() {  # file header
  case "$1" in
    src/port/*/*|src/fs/fs_posix.cpp) return 0 ;;
  esac
  local entry
  for entry in "${seam[@]}"; do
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
