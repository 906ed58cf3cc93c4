#!/usr/bin/env bash
# Benchmarks side by side with what users would pick instead: builds a
# release tree, measures every figure for our code and for its peer on this
# machine (servers pinned to one CPU, load on others), and writes
# bench/results/results.md, results.csv and chart.png; the table in the
# README's "Benchmarks" section is replaced by the new one. With --only, the
# report goes to build/bench/partial instead. The group mcu (the Cortex-M4
# build, measured under QEMU) rewrites the README's "On a microcontroller"
# table whenever it runs.
#
#   scripts/bench.sh [--runs N] [--seconds S] [--only http,scale,json,ws,rpc,agent,fleet,footprint,hostile,mcu]
#
# Not part of the test command. BENCH_SERVER_CPUS and BENCH_LOAD_CPUS
# override the CPU lists (taskset syntax).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velvo_need $VELVO_BUILD_PKGS $VELVO_BENCH_PKGS $VELVO_CORTEX_PKGS

dir=build/bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELVO_BUILD_TESTS=OFF -DVELVO_BENCH_PEERS=ON >/dev/null
cmake --build "$dir" -j "$(velvo_jobs)" --target bench_run
# A run of some groups only prints its rows and keeps them in build/bench:
# the committed table always comes from one whole run.
out=(--out bench/results --readme README.md)
for a in "$@"; do
  [ "$a" = --only ] && out=(--out "$dir/partial")
done
"$dir/bench/bench_run" "${out[@]}" "$@"
