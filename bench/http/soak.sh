#!/usr/bin/env bash
# Memory soak of `orvalo server`: each route is driven by `wrk -t2 -c50` in rounds of
# ROUND seconds (default 5); after a warm-up round, the server's resident memory (VmRSS
# from /proc) is sampled after every round together with the number of requests served so
# far. Resident memory must stay flat (within a few MiB of the warm-up figure) however many
# requests go by. Routes: GET /health, a path that does not exist (404), POST
# getInferenceTaskAsync (a keyed read in MariaDB), POST getTaskStatus (one exchange with
# orvalo-sim) and GET /ready (a database ping).
#
#   bench/http/soak.sh [WORKDIR]      ROUNDS (default 12) rounds per route after the warm-up
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-soak}
ROUNDS=${ROUNDS:-12}
ROUND=${ROUND:-5}
for tool in wrk mariadb curl; do
  command -v $tool >/dev/null || { echo "$tool is required (bench/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$WORK" && mkdir -p "$WORK"
build_release orvalo orvalo-sim

start_bench_mariadb
printf 'config: {mysqlDsn: "%s"}\n' "$ORVALO_TEST_DSN" > "$WORK/scenario.yaml"
SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
PIDS+=("$SIM_PID")
# The access lines go to a file, as they would to a collector; nothing else is measured.
TMPDIR=$WORK start_orvalo_server "$WORK/orvalo"
PIDS+=("$ORVALO_PID")
mariadb --no-defaults --socket="$ORVALO_MARIADB_SOCKET" -uroot orvalo_test -e \
  "INSERT INTO inference_async_task (task_id,status,progress,request_json,cluster_id,job_set_id,error,result_json,created_at,updated_at) VALUES ('soak-1','COMPLETED','完成','{}','sim-cluster-1','77','','{\"code\":200,\"msg\":\"\",\"data\":{}}',NOW(),NOW())"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$ORVALO_PID/status"; }
# One round: prints the number of requests wrk completed.
round() {
  local url=$1 script=${2:-}
  local args=(-t2 -c50 -d"${ROUND}s" --timeout 10s)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" "$url" > "$WORK/wrk.out"
  awk '/requests in/ {print $1}' "$WORK/wrk.out"
}

base="http://127.0.0.1:$ORVALO_PORT"
printf "%-34s %12s %10s %10s %10s %9s\n" route requests "warm_KiB" "end_KiB" "max_KiB" "growth"
for route in health notfound asyncread status ready; do
  script=
  case $route in
    health)    url=$base/health;  name="GET /health" ;;
    notfound)  url=$base/no/such/path; name="GET /no/such/path (404)" ;;
    asyncread) url=$base/api/v1/getInferenceTaskAsync; script=$HERE/post.lua
               export WRK_BODY='{"task_id":"soak-1"}'; name="POST getInferenceTaskAsync" ;;
    status)    url=$base/api/v1/getTaskStatus; script=$HERE/post.lua
               export WRK_BODY='{"localJobID":"1","jobSetID":"js-soak"}'; name="POST getTaskStatus" ;;
    ready)     url=$base/ready; name="GET /ready" ;;
  esac
  total=$(round "$url" "$script")
  warm=$(rss_kib); max=$warm
  samples="$total:$warm"
  for _ in $(seq "$ROUNDS"); do
    n=$(round "$url" "$script")
    total=$((total + n))
    r=$(rss_kib)
    [ "$r" -gt "$max" ] && max=$r
    samples="$samples $total:$r"
  done
  printf "%-34s %12d %10d %10d %10d %+8.1fM\n" "$name" "$total" "$warm" "$r" "$max" \
    "$(echo "($r - $warm) / 1024" | bc -l)"
  echo "  samples (requests:RSS KiB): $samples"
done
