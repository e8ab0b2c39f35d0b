#!/usr/bin/env bash
# Held-requests benchmark: /health latency of `orvalo server` while HELD (default 64)
# synchronous submissions are held open by a slow platform and IDLE (default 500) idle
# keep-alive connections exist, against the same server unloaded just before. wrk with
# CONNS (default 10) connections for DURATION seconds (default 10); prints p99 and the ratio.
#
#   bench/http/held.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-held-bench}
HELD=${HELD:-64}
IDLE=${IDLE:-500}
CONNS=${CONNS:-10}
SLOW=${SLOW:-90}
command -v wrk >/dev/null || { echo "wrk is required (bench/install-deps.sh)" >&2; exit 1; }
rm -rf "$WORK" && mkdir -p "$WORK"
build_release orvalo orvalo-sim
trap bench_cleanup EXIT

# Every package upload waits SLOW seconds at the platform (uploads may take hours, so the
# client waits): each submission is held at its first upload.
cat > "$WORK/scenario.yaml" <<YAML
faults: [{exchange: upload, kind: slow, count: 100000, seconds: $SLOW}]
YAML
mkdir -p "$WORK/state"
SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
PIDS+=("$SIM_PID")
prepare_inference "$WORK" "$WORK/state"
printf '%s' "$SUBMIT_BODY" > "$WORK/body.json"
ulimit -n 4096
TMPDIR=$WORK start_orvalo_server "$WORK/orvalo"
PIDS+=("$ORVALO_PID")

URL=http://127.0.0.1:$ORVALO_PORT/health
read -r r0 p0 e0 < <(THREADS=1 wrk_run "$CONNS" "$URL")

python3 "$HERE/held.py" "$ORVALO_PORT" "$HELD" "$IDLE" "$WORK/body.json" > "$WORK/held.out" &
PIDS+=($!)
HELD_PID=$!
for _ in $(seq 600); do grep -q ready "$WORK/held.out" 2>/dev/null && break; sleep 0.1; done
# Held once every submission has asked for its first upload address.
for _ in $(seq 1200); do
  [ "$(grep -c 'storage/presign 200' "$WORK/sim.log" || true)" -ge "$HELD" ] && break
  sleep 0.1
done
asked=$(grep -c 'storage/presign 200' "$WORK/sim.log" || true)
[ "$asked" -ge "$HELD" ] || { echo "only $asked uploads started; see $WORK/orvalo.out" >&2; exit 1; }
sleep 1
established=$(ss -tn state established "( sport = :$ORVALO_PORT )" | tail -n +2 | wc -l)
read -r r1 p1 e1 < <(THREADS=1 wrk_run "$CONNS" "$URL")
kill -TERM "$HELD_PID"; wait "$HELD_PID" 2>/dev/null || true
answered=$(awk '/answered while held/ {print $NF}' "$WORK/held.out")

printf "%-34s %12s %10s %7s\n" "GET /health, wrk -c$CONNS" "requests/s" "p99_ms" errors
printf "%-34s %12.0f %10.2f %7s\n" "unloaded" "$r0" "$p0" "$e0"
printf "%-34s %12.0f %10.2f %7s\n" "$HELD held + $IDLE idle" "$r1" "$p1" "$e1"
echo "connections open on the server during the loaded run: $established (wrk's included)"
echo "held submissions answered before the end of the run: ${answered:-?} (0 expected)"
printf "p99 ratio loaded/unloaded: %.2f\n" "$(ratio "$p1" "$p0")"
