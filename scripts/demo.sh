#!/usr/bin/env bash
# The main job: builds what the demo needs, runs the example programs, then
# the tour (scripts/tour.sh): the development cloud and one simulated device
# on loopback, showing device information, a configuration change, a file
# written and read back, a firmware update, stored data and a reboot.
#   scripts/demo.sh           the whole demo; exits non-zero if a step fails
#   scripts/demo.sh --stay    starts cloud and device and leaves them running
#                             for you to explore (Ctrl-C stops them)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "" | --stay) ;;
  *) echo "usage: scripts/demo.sh [--stay]" >&2; exit 2 ;;
esac
. scripts/deps.sh
velvo_need $VELVO_BUILD_PKGS

cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "${1:-}" = --stay ]; then
  cmake --build build/plain -j "$(velvo_jobs)" --target velvo-cloud velvo-sim
else
  cmake --build build/plain -j "$(velvo_jobs)" --target examples velvo-cloud velvo-sim
  examples/run_examples.sh build/plain/examples
fi
exec scripts/tour.sh build/plain "$@"
