#!/usr/bin/env bash
# What hostile callers cost `orvalo server` (memory, descriptors): each scenario of
# exposure.py against a fresh server with an API token; `cap` runs the server under
# `prlimit --nofile=256:256`. ORVALO_BIN runs another build of the binary instead (for a
# before/after comparison); SCENARIOS picks scenarios (default: all).
#
#   bench/http/exposure.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-exposure-bench}
BIN=${ORVALO_BIN:-$BUILD/orvalo}
TOKEN=bench-token-5d1e
SCENARIOS=${SCENARIOS:-notoken token chunked docs idle keep head cap}
rm -rf "$WORK" && mkdir -p "$WORK"
build_release orvalo orvalo-sim
trap bench_cleanup EXIT
# shellcheck disable=SC2119  # the simulator with its defaults: no extra arguments
SIM_LOG=$WORK/sim.log start_sim
PIDS+=("$SIM_PID")

for scenario in $SCENARIOS; do
  port=$(free_port)
  wrap=()
  [ "$scenario" = cap ] && wrap=(prlimit --nofile=256:256)
  ORVALO_SERVER_TOKEN=$TOKEN NACOS_HOST=127.0.0.1 NACOS_PORT=$SIM_PORT \
    "${wrap[@]}" "$BIN" server --port "$port" > "$WORK/$scenario.out" 2> "$WORK/$scenario.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  python3 "$HERE/exposure.py" "$port" "$pid" "$TOKEN" "$scenario" || echo "$scenario: failed"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
