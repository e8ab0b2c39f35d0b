#!/usr/bin/env bash
# Runs every benchmark in turn, then the fuzzers (FUZZ_SECONDS each, default 600), and
# writes everything they print to bench/results-<date>.txt (not checked in). Needs
# bench/install-deps.sh first. About 15 minutes plus the fuzzing; ~7 GiB of scratch data
# under /tmp.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
out=$HERE/results-$(date +%Y%m%d-%H%M).txt
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r)"
  for b in startup files upload download http/run http/held async/run; do
    script=$HERE/$b.sh; [ -f "$script" ] || script=$HERE/$b/run.sh
    echo; echo "## $b"
    bash "$script" || echo "(failed with status $?)"
  done
  echo; echo "## fuzz"
  bash "$HERE/fuzz/run.sh" || echo "(findings or failure: status $?)"
} 2>&1 | tee "$out"
