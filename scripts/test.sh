#!/usr/bin/env bash
# The whole test suite: builds and runs every test twice, once plain and
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the agent's
# tests under ThreadSanitizer, the Cortex-M4 build under QEMU, and every fuzz
# target for a short time.
# Readiness back-ends: the plain build runs every test once with poll() and
# once with epoll (CX_POLLER=epoll makes it the manager default); the
# sanitized build runs the networking and program tests with epoll too.
# Each also builds the device simulator on lwIP (build/lwip, build/lwip-asan),
# which its lwip_sim test runs in a network namespace (that needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velvo_need $VELVO_BUILD_PKGS $VELVO_TEST_PKGS $VELVO_CORTEX_PKGS
velvo_unpack $VELVO_UNPACKED_PKGS

jobs=$(velvo_jobs)
# Every peer program is installed above: a test that finds one missing fails
# rather than skips.
export VELVO_PEERS_REQUIRED=1
status=0
[ "$(id -u)" -eq 0 ] || echo "(not root: the lwip_sim test will skip)"
echo "== port layer: POSIX headers"
scripts/check_port.sh || status=1
for config in plain asan; do
  dir=build/$config
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$config" = asan ] && flags+=(-DVELVO_SANITIZE=ON)
  lwip=build/lwip
  [ "$config" = asan ] && lwip=build/lwip-asan
  echo "== $config: configure and build (the simulator on lwIP in $lwip)"
  cmake -S . -B "$lwip" "${flags[@]}" -DVELVO_LWIP=ON >/dev/null
  cmake --build "$lwip" -j "$jobs"
  cmake -S . -B "$dir" "${flags[@]}" -DVELVO_LWIP_SIM="$PWD/$lwip/apps/velvo-sim/velvo-sim" >/dev/null
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
  echo "== $config: run tests (poll)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
  labels=()
  [ "$config" = asan ] && labels=(-L 'net|apps')
  echo "== $config: run tests (epoll)"
  CX_POLLER=epoll ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${labels[@]}" || status=1
done
# --- ThreadSanitizer --------------------------------------------------------------
# The agent's tests, its public calls from several threads among them, in a
# third build with ThreadSanitizer (the device simulator included, other
# programs left out). A reported race fails the test that ran into it.
echo "== tsan: configure and build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELVO_TSAN=ON \
  -DVELVO_BUILD_PROGRAMS=OFF >/dev/null
cmake --build build/tsan -j "$jobs"
echo "== tsan: run agent tests"
TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L agent || status=1
# --- end of ThreadSanitizer -------------------------------------------------------
# --- Cortex-M4 ------------------------------------------------------------------
# The portable parts cross-built for a Cortex-M4F (cmake/cortex-m4.cmake) and
# the host tests' case tables run on them under QEMU (tests/cortex).
echo "== cortex-m4: configure and build"
cmake -S . -B build/cortex-m4 -DCMAKE_TOOLCHAIN_FILE=cmake/cortex-m4.cmake >/dev/null
cmake --build build/cortex-m4 -j "$jobs"
echo "== cortex-m4: run tests under QEMU"
ctest --test-dir build/cortex-m4 --output-on-failure -j "$jobs" || status=1
# --- end of Cortex-M4 -----------------------------------------------------------
# --- fuzz targets ---------------------------------------------------------------
# Every fuzz target for a short bounded time (VELVO_FUZZ_SECONDS, 20 s each).
scripts/fuzz.sh "${VELVO_FUZZ_SECONDS:-20}" || status=1
# --- end of fuzz targets --------------------------------------------------------
[ $status -eq 0 ] && echo "All tests passed (plain, sanitized, thread-sanitized, Cortex-M4 under QEMU, fuzzed; poll and epoll)." || echo "Some tests failed." >&2
exit $status
