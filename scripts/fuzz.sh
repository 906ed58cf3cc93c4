#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs each one for a
# bounded time: scripts/fuzz.sh [SECONDS] [TARGET...] (default 20 s, all).
# Each target starts from a temporary copy of fuzz/corpus/<target>/ (the
# repository is never written) with fuzz/<target>.dict when there is one
# (targets named <x>_parse use fuzz/<x>.dict).
# Any crash, leak, sanitizer report or broken invariant fails the run; the
# input that caused it is kept in build/fuzz/findings/<target>/ (emptied
# at the start of each run of that target).
# FUZZ_JOBS sets how many targets run at once (default: half the CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
velvo_need $VELVO_BUILD_PKGS $VELVO_FUZZ_PKGS

seconds=${1:-20}
shift || true
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;; esac
dir=${VELVO_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${FUZZ_JOBS:-$(( ($(velvo_jobs) + 1) / 2 ))}

echo "== fuzz: configure and build ($dir)"
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELVO_FUZZ=ON \
  -DVELVO_BUILD_TESTS=OFF -DVELVO_BUILD_PROGRAMS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(velvo_jobs)" --target velvo_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    t=$(basename "$f" _fuzz.cpp)
    targets+=("$t")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$dir/findings

# Extra seed directories, read but never written.
extra_seeds() {
  case "$1" in
    json | json_get) echo tests/data/json-suite/test_parsing ;;
  esac
}

run_one() {
  local t=$1 exe=$dir/fuzz/fuzz_$1
  [ -x "$exe" ] || { echo "fuzz_$t was not built" >"$work/$t.log"; return 1; }
  rm -rf "${findings:?}/$t"
  mkdir -p "$work/$t.corpus" "$findings/$t"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$work/$t.corpus/"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$findings/$t/")
  local dict=fuzz/${t%_parse}.dict  # http_parse shares the http tokens
  [ -f "$dict" ] && args+=(-dict="$dict")
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$exe" "${args[@]}" "$work/$t.corpus" $(extra_seeds "$t") >"$work/$t.log" 2>&1 || return 1
  # A target that ended the process itself ran short of its time unseen.
  grep -q '^Done [0-9]* runs' "$work/$t.log" || { echo "fuzz_$t ended early" >>"$work/$t.log"; return 1; }
}

echo "== fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  ( run_one "$t" && echo 0 >"$work/$t.rc" || echo 1 >"$work/$t.rc" ) &
done
wait
status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$work/$t.rc" 2>/dev/null)" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || true)
    echo "  $t: ok (${runs:-?} runs)"
  else
    status=1
    echo "  $t: FAILED; input kept in $findings/$t/" >&2
    grep -E -A25 'ERROR:|runtime error|invariant broken|was not built|ended early' "$work/$t.log" | head -60 >&2 ||
      tail -40 "$work/$t.log" >&2
  fi
done
[ $status -eq 0 ] && echo "Fuzzing found nothing." || echo "Fuzzing found faults." >&2
exit $status
