#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a small C
# program against it twice: with pkg-config and with find_package; the
# installed velvo-cloud and velvo-sim run.
set -euo pipefail
build=$1
here=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
extra=()
if grep -q '^VELVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  extra=(-fsanitize=address,undefined)
fi

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"
libdir=$(pkg-config --variable=libdir velvo)
cc "${extra[@]}" -o "$prefix/hello" "$here/hello.c" $(pkg-config --cflags --libs velvo)
LD_LIBRARY_PATH="$libdir" "$prefix/hello"

cmake -S "$here" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${extra[*]:-}" -DCMAKE_EXE_LINKER_FLAGS="${extra[*]:-}" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/hello"

# The programs, runnable from the prefix alone.
"$prefix/bin/velvo-cloud" --version | grep -q '^velvo-cloud '
"$prefix/bin/velvo-sim" --help | grep -q '^Usage: velvo-sim'
echo "install_package: ok"
