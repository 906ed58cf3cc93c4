# Debian packages each command needs; sourced by the other scripts.
# velvo_need PKG... installs what is missing when run as root, and otherwise
# prints the exact command to run and fails.

VELVO_BUILD_PKGS="build-essential cmake pkg-config libmbedtls-dev"
VELVO_TEST_PKGS="libgtest-dev libgmock-dev curl openssl"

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

velvo_jobs() {
  nproc 2>/dev/null || echo 2
}
