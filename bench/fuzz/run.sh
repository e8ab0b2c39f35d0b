#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from
# the checked-in seed corpus (copied, so the run does not change the checkout).
#
#   bench/fuzz/run.sh [TARGET...]      FUZZ_SECONDS per target (default 600), JOBS targets at
#                                      once (default 1); MERGE=1 merges what the run found
#                                      back into corpus/ (minimised).
# Findings (crash-*, leak-*, timeout-*, oom-*) land in build/fuzz/findings/<target>/ and make
# the script exit 1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/bench/fuzz
BUILD=$ROOT/build/fuzz
SECONDS_EACH=${FUZZ_SECONDS:-600}
JOBS=${JOBS:-1}
CXX_FUZZ=${CXX_FUZZ:-clang++-19}
command -v "$CXX_FUZZ" >/dev/null || { echo "$CXX_FUZZ is required (bench/install-deps.sh)" >&2; exit 1; }

CXX=$CXX_FUZZ cmake -S "$HERE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$HERE"/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {
  local t=$1 work=$BUILD/corpus/$1 findings=$BUILD/findings/$1 scratch=$BUILD/tmp/$1
  rm -rf "$work" "$findings" "$scratch"
  mkdir -p "$work" "$findings" "$scratch"
  cp "$HERE/corpus/$t"/* "$work/"
  # stdout is closed for the target (the handlers and the printed summary write lines there).
  (cd "$findings" && TMPDIR=$scratch "$BUILD/$t" "$work" -max_total_time="$SECONDS_EACH" -timeout=20 \
      -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
      >"$BUILD/$t.log" 2>&1) || true
  rm -rf "$scratch"
  local execs found
  execs=$(awk '/stat::number_of_executed_units/ {print $NF}' "$BUILD/$t.log")
  found=$(find "$findings" -type f | wc -l)
  printf "%-20s %6ss %12s runs %8s inputs in corpus %3s findings\n" "$t" "$SECONDS_EACH" \
    "${execs:-?}" "$(find "$work" -mindepth 1 -maxdepth 1 | wc -l)" "$found"
  if [ "${MERGE:-0}" = 1 ] && [ "$found" -eq 0 ]; then
    mkdir -p "$BUILD/merged/$t"
    "$BUILD/$t" -merge=1 -close_fd_mask=1 "$BUILD/merged/$t" "$HERE/corpus/$t" "$work" \
      >"$BUILD/$t.merge.log" 2>&1
    rm -f "$HERE/corpus/$t"/*
    cp "$BUILD/merged/$t"/* "$HERE/corpus/$t/"
    rm -rf "$BUILD/merged/$t"
  fi
  [ "$found" -eq 0 ]
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
