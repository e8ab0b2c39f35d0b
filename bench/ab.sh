#!/usr/bin/env bash
# Compares two builds of orvalo on any benchmark script of bench/, in one run: the script
# runs against build A, then build B, then A, then B ... for ROUNDS rounds, so that a change
# of load on the machine falls on both sides alike. Then every figure the script printed is
# shown side by side (the median of each side over the rounds) with the ratio B/A.
#
#   bench/ab.sh [--rounds N] A [B] -- SCRIPT [ARGS...]
#
# A and B are each a commit (anything `git rev-parse` takes: a hash, a branch, HEAD~3) or a
# build directory that already holds the binaries (`orvalo`, `orvalo-sim`). A commit is
# checked out into its own work tree under AB_WORK (default /tmp/orvalo-ab) and built in
# release mode beside it; both are kept there, so a second comparison with the same commit
# builds nothing. B defaults to this checkout as it is (uncommitted changes included), built
# in its build/release.
#
# The script is always this checkout's copy, pointed at each side's build through
# ORVALO_BENCH_BUILD (bench/common.sh). Both sides use one orvalo-sim, B's unless AB_SIM
# names another, so they meet the same stand-in platform.
#
#   AB_TARGETS   what is built for a commit (default: orvalo orvalo-sim; add e.g.
#                orvalo-bench-bare for bench/http/bare.sh)
#   AB_WORK      where the work trees, the builds and each run's output go
#
# Every run's full output stays in AB_WORK/runs/<side>-<round>.txt. A run that ends
# non-zero is named, and the script then ends with status 1 after printing the table of
# the runs that succeeded.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
ROUNDS=3
AB_WORK=${AB_WORK:-/tmp/orvalo-ab}
TARGETS=${AB_TARGETS:-orvalo orvalo-sim}

usage() {
  echo "usage: bench/ab.sh [--rounds N] A [B] -- SCRIPT [ARGS...]" >&2
  exit 2
}

sides=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; ROUNDS=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) sides+=("$1"); shift ;;
  esac
done
[ $# -ge 1 ] || usage
if [ ${#sides[@]} -lt 1 ] || [ ${#sides[@]} -gt 2 ]; then usage; fi
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "bench/ab.sh: --rounds takes a positive whole number" >&2; exit 2; }
script=$1
shift
[ -f "$script" ] || { echo "bench/ab.sh: no benchmark script $script" >&2; exit 2; }
script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
mkdir -p "$AB_WORK"

# Prints the build directory of one side, building it first when the side is a commit.
build_side() {
  local side=$1
  if [ -z "$side" ]; then
    cmake --preset release -S "$ROOT" >/dev/null
    # shellcheck disable=SC2086  # the targets are separate words
    cmake --build "$ROOT/build/release" --target $TARGETS >/dev/null
    echo "$ROOT/build/release"
    return
  fi
  if [ -d "$side" ] && [ -x "$side/orvalo" ]; then
    (cd "$side" && pwd)
    return
  fi
  local sha
  sha=$(git -C "$ROOT" rev-parse --verify --quiet "$side^{commit}") ||
    { echo "bench/ab.sh: $side is neither a commit nor a build directory holding orvalo" >&2; return 2; }
  local src=$AB_WORK/src-$sha build=$AB_WORK/build-$sha
  if [ ! -d "$src" ]; then
    git -C "$ROOT" worktree add --detach --quiet "$src" "$sha" >&2
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build" --target $TARGETS >&2
  echo "$build"
}

echo "building A (${sides[0]}) ..." >&2
build_a=$(build_side "${sides[0]}")
echo "building B (${sides[1]:-this checkout}) ..." >&2
build_b=$(build_side "${sides[1]:-}")
sim=${AB_SIM:-$build_b/orvalo-sim}
echo "A: $build_a"
echo "B: $build_b"
echo "simulator: $sim"
echo "script: $script${*:+ $*}; $ROUNDS rounds, A B interleaved, $(nproc) cores"

runs=$AB_WORK/runs
rm -rf "$runs" && mkdir -p "$runs"
failed=()
for round in $(seq "$ROUNDS"); do
  for side in A B; do
    build=$build_a
    [ "$side" = B ] && build=$build_b
    out=$runs/$side-$round.txt
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    status=0
    ORVALO_BENCH_BUILD=$build ORVALO_BENCH_SIM=$sim bash "$script" "$@" >"$out" 2>&1 || status=$?
    echo "round $round $side: status $status, load average before ${load_before// /\/}, after $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /)"
    if [ "$status" -ne 0 ]; then
      failed+=("$side-$round")
      mv "$out" "$runs/failed-$side-$round.txt"
    fi
  done
done

python3 "$HERE/ab_figures.py" "$runs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED runs (output in $runs/failed-*.txt): ${failed[*]}"
  exit 1
fi
