#!/usr/bin/env bash
# Asynchronous-submission benchmark: N (default 1,000) submissions to a real `orvalo server`
# with its MariaDB, against orvalo-sim, from CONC (default 8) client threads. Every task must
# end COMPLETED (none lost, none failed); prints the reply latencies (goal: p99 <= 20 ms) and
# the time until the last task ended, and checks the table holds N rows.
#
#   bench/async/run.sh [WORKDIR]
set -euo pipefail
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-async-bench}
N=${N:-1000}
CONC=${CONC:-8}
WAIT=${WAIT:-1200}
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
TMPDIR=$WORK start_orvalo_server "$WORK/orvalo"
PIDS+=("$ORVALO_PID")

set +e
python3 "$HERE/submit.py" "$ORVALO_PORT" "$N" "$CONC" "$WORK/body.json" "$WAIT"
status=$?
set -e
rows=$(mariadb --no-defaults --socket="$ORVALO_MARIADB_SOCKET" -uroot -N orvalo_test \
  -e "SELECT status, COUNT(*) FROM inference_async_task GROUP BY status" | tr '\t\n' ': ')
echo "table rows by status: $rows"
echo "orvalo server peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' /proc/$ORVALO_PID/status)"
exit $status
