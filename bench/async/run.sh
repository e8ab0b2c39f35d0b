#!/usr/bin/env bash
# Asynchronous-submission benchmark: N (default 1,000) submissions spread round-robin over
# REPLICAS (default 3) `orvalo server` replicas that share one MariaDB, against orvalo-sim,
# from CONC (default 8) client threads. Every task must end COMPLETED (none lost, none
# failed); prints the reply latencies (goal: p99 <= 20 ms), the time until the last task
# ended, how the tasks spread over the replicas, and checks the table holds N rows.
#
#   bench/async/run.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-async-bench}
N=${N:-1000}
CONC=${CONC:-8}
WAIT=${WAIT:-1200}
REPLICAS=${REPLICAS:-3}
rm -rf "$WORK" && mkdir -p "$WORK"
build_release orvalo orvalo-sim
start_bench_mariadb
[ -n "${DB_SETUP_SQL:-}" ] && mariadb --no-defaults --socket="$ORVALO_MARIADB_SOCKET" -uroot -e "$DB_SETUP_SQL"

cat > "$WORK/scenario.yaml" <<YAML
inference_statuses: [{status: Deploying, seconds: 1}, {status: Running}]
config: {mysqlDsn: "$ORVALO_TEST_DSN"}
YAML
mkdir -p "$WORK/state"
SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
PIDS+=("$SIM_PID")
prepare_inference "$WORK" "$WORK/state"
printf '%s' "$SUBMIT_BODY" > "$WORK/body.json"
ulimit -n 65536 2>/dev/null || ulimit -n 4096
PORTS=()
SERVER_PIDS=()
for r in $(seq "$REPLICAS"); do
  TMPDIR=$WORK start_orvalo_server "$WORK/orvalo-$r"
  PIDS+=("$ORVALO_PID")
  SERVER_PIDS+=("$ORVALO_PID")
  PORTS+=("$ORVALO_PORT")
done

set +e
python3 "$HERE/submit.py" "$(IFS=,; echo "${PORTS[*]}")" "$N" "$CONC" "$WORK/body.json" "$WAIT"
status=$?
set -e
rows=$(mariadb --no-defaults --socket="$ORVALO_MARIADB_SOCKET" -uroot -N orvalo_test \
  -e "SELECT status, COUNT(*) FROM inference_async_task GROUP BY status" | tr '\t\n' ': ')
echo "table rows by status: $rows"
for r in $(seq "$REPLICAS"); do
  done_here=$(grep -c '已完成，JobSetID=' "$WORK/orvalo-$r.out" || true)
  pid=${SERVER_PIDS[$((r - 1))]}
  echo "replica $r: $done_here tasks completed here, peak RSS $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' "/proc/$pid/status")"
done
exit $status
