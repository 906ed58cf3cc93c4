# Debian packages each command needs; sourced by the other scripts.
# velvo_need PKG... installs what is missing when run as root, and otherwise
# prints the exact command to run and fails.

VELVO_BUILD_PKGS="build-essential cmake pkg-config libmbedtls-dev"
VELVO_TEST_PKGS="libgtest-dev libgmock-dev curl openssl dnsmasq-base mosquitto mosquitto-clients python3-websockets chromium nginx util-linux mount liblwip-dev iproute2"
# The Cortex-M cross build and QEMU, for the microcontroller tests of the
# test command and the size table of the benchmark command.
VELVO_CORTEX_PKGS="gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm"
# clang with libFuzzer and the sanitizer runtimes, for scripts/fuzz.sh.
VELVO_FUZZ_PKGS="clang libclang-rt-14-dev"
# Peers and tools of the benchmark command, scripts/bench.sh.
VELVO_BENCH_PKGS="nginx wrk gnuplot-nox fonts-dejavu-core libcjson-dev libjsmn-dev rapidjson-dev libsimdjson-dev libwebsockets-dev python3-websockets util-linux binutils"

velvo_need() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
      echo "apt-get install failed for: ${missing[*]}" >&2
      return 1
    }
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}

# Peers whose Debian package would start a system service that may touch the
# host (chrony sets the clock): their files are unpacked into build/peers
# instead of being installed, and the test command puts them on PATH.
VELVO_UNPACKED_PKGS="chrony"
VELVO_PEERS_DIR="build/peers/root"

velvo_unpack() {
  local p
  mkdir -p build/peers/debs "$VELVO_PEERS_DIR"
  for p in "$@"; do
    [ -e "build/peers/$p.unpacked" ] && continue
    if ! (cd build/peers/debs && apt-get download -qq "$p" >/dev/null 2>&1); then
      # A failed update (offline, another apt holding the lock) is no exit:
      # the second download says what is missing.
      if [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; fi
      (cd build/peers/debs && apt-get download -qq "$p" >/dev/null 2>&1) || {
        echo "cannot download $p; its tests will skip (or fail under CI)" >&2
        continue
      }
    fi
    dpkg -x build/peers/debs/"$p"_*.deb "$VELVO_PEERS_DIR" && touch "build/peers/$p.unpacked"
  done
  export PATH="$PWD/$VELVO_PEERS_DIR/usr/sbin:$PWD/$VELVO_PEERS_DIR/usr/bin:$PATH"
}

velvo_jobs() {
  nproc 2>/dev/null || echo 2
}
