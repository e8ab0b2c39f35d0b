#!/usr/bin/env bash
# Runs every benchmark in turn, then the fuzzers (FUZZ_SECONDS each, default 600), and
# writes everything they print to bench/results-<date>.txt (not checked in). Needs
# bench/install-deps.sh first. About 19 minutes plus the fuzzing; ~7 GiB of scratch data
# under /tmp. Ends with status 1 when any benchmark failed.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
out=$HERE/results-$(date +%Y%m%d-%H%M).txt
# A benchmark ends non-zero when its work was refused or went wrong instead of done (e.g. a
# refused submission); every such one is named, and the script then ends non-zero too.
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r)"
  failed=()
  for b in startup files json upload download http/run http/bare http/held async/run; do
    script=$HERE/$b.sh; [ -f "$script" ] || script=$HERE/$b/run.sh
    echo; echo "## $b"
    bash "$script" || { s=$?; echo "FAILED: benchmark $b ended with status $s: its figures do not measure its work"; failed+=("$b"); }
  done
  echo; echo "## fuzz"
  bash "$HERE/fuzz/run.sh" || { s=$?; echo "FAILED: fuzz ended with status $s (findings or a failed build)"; failed+=(fuzz); }
  if [ ${#failed[@]} -gt 0 ]; then
    echo; echo "FAILED: ${failed[*]}"
    exit 1
  fi
} 2>&1 | tee "$out"
