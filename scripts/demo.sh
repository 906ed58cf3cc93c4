#!/usr/bin/env bash
# The main job: builds the kit and runs its example programs on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velvo_need $VELVO_BUILD_PKGS

cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(velvo_jobs)" --target examples
exec examples/run_examples.sh build/plain/examples
