#!/usr/bin/env bash
# HTTP throughput benchmark: `orvalo server` against a gin server with the same two routes
# (bench/http/gin), both on loopback, both reading the same MariaDB table, in one run:
#   GET  /health
#   POST /api/v1/getInferenceTaskAsync   (a keyed read of one stored task among 10,000)
# each under `wrk -c50` and `wrk -c500` for DURATION seconds (default 10). Prints requests/s
# and p99 latency of each and the ratios orvalo/gin, and each server's peak resident memory
# (VmHWM) after the /health runs. The two servers are measured back to back, so both see
# the same load from whatever else runs on the machine.
#
#   bench/http/run.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-http-bench}
for tool in wrk go mariadb curl; do
  command -v $tool >/dev/null || { echo "$tool is required (bench/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$WORK" && mkdir -p "$WORK"
build_release orvalo orvalo-sim
(cd "$HERE/gin" && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE="$WORK/gocache" \
  go build -o "$WORK/gin-bench" .)

start_bench_mariadb
DSN=${ORVALO_TEST_DSN%%\?*}

printf 'config: {mysqlDsn: "%s"}\n' "$ORVALO_TEST_DSN" > "$WORK/scenario.yaml"
SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
PIDS+=("$SIM_PID")

TMPDIR=$WORK start_orvalo_server "$WORK/orvalo"
PIDS+=("$ORVALO_PID")
GIN_PORT=$(free_port)
BENCH_DSN=$DSN "$WORK/gin-bench" -port "$GIN_PORT" > "$WORK/gin.out" 2> "$WORK/gin.err" &
GIN_PID=$!
PIDS+=("$GIN_PID")
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$GIN_PORT/health" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fsS "http://127.0.0.1:$GIN_PORT/health" >/dev/null

# 10,000 stored tasks (orvalo created the table at start); the benchmark reads one of them.
python3 - > "$WORK/rows.sql" <<'PY'
print("INSERT INTO inference_async_task (task_id,status,progress,request_json,cluster_id,"
      "job_set_id,error,result_json,created_at,updated_at) VALUES")
rows = []
for i in range(10000):
    rows.append("('bench-%05d','COMPLETED','完成','{}','sim-cluster-1','%d','',"
                "'{\"code\":200,\"msg\":\"success\",\"data\":{\"job_set_id\":\"%d\",\"status\":\"Running\","
                "\"url\":\"http://127.0.0.1/infer/%d\"}}',NOW(),NOW())" % (i, 9000 + i, 9000 + i, 9000 + i))
print(",\n".join(rows) + ";")
PY
mariadb --no-defaults --socket="$ORVALO_MARIADB_SOCKET" -uroot orvalo_test < "$WORK/rows.sql"
export WRK_BODY='{"task_id":"bench-04321"}'
for port in "$ORVALO_PORT" "$GIN_PORT"; do
  curl -fsS -X POST -H 'Content-Type: application/json' -d "$WRK_BODY" \
    "http://127.0.0.1:$port/api/v1/getInferenceTaskAsync" | grep -q '"COMPLETED"' ||
    { echo "the status route on port $port does not read the stored task" >&2; exit 1; }
done

printf "%-28s %5s %-7s %12s %10s %7s\n" route conns server "requests/s" "p99_ms" errors
for route in health async; do
  for conns in 50 500; do
    declare -A rps=() p99=()
    for server in orvalo gin; do
      port=$ORVALO_PORT; [ $server = gin ] && port=$GIN_PORT
      if [ $route = health ]; then
        read -r r p e < <(wrk_run "$conns" "http://127.0.0.1:$port/health")
        name="GET /health"
      else
        read -r r p e < <(wrk_run "$conns" "http://127.0.0.1:$port/api/v1/getInferenceTaskAsync" "$HERE/post.lua")
        name="POST getInferenceTaskAsync"
      fi
      rps[$server]=$r; p99[$server]=$p
      printf "%-28s %5s %-7s %12.0f %10.2f %7s\n" "$name" "$conns" "$server" "$r" "$p" "$e"
    done
    printf "%-28s %5s ratio orvalo/gin: requests/s %.2f, p99 %.2f\n" "$name" "$conns" \
      "$(ratio "${rps[orvalo]}" "${rps[gin]}")" "$(ratio "${p99[orvalo]}" "${p99[gin]}")"
  done
  if [ $route = health ]; then
    hwm() { awk '/^VmHWM:/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
    printf "peak RSS after the /health runs (MiB): orvalo %s, gin %s\n" \
      "$(hwm "$ORVALO_PID")" "$(hwm "$GIN_PID")"
  fi
done
