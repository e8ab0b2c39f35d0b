#!/usr/bin/env bash
# The HTTP layer's own cost: GET /health on `orvalo server`, on a bare RESTinio server that
# answers only that route (bench/programs/bare_health.cpp: same library, same number of
# I/O threads, same body and Content-Type, nothing else) and on the gin server of run.sh.
# The three are measured interleaved, ROUNDS times (default 3: orvalo, bare, gin, orvalo,
# bare, gin, ...), under `wrk -t2 -c50` and `-c500` for DURATION seconds each (default 10),
# so each sees the same share of whatever else runs on the machine. Prints requests/s and
# p99 of every round, the ratios orvalo/bare of every round, and the medians over the rounds.
#
#   bench/http/bare.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:-/tmp/orvalo-bare-bench}
ROUNDS=${ROUNDS:-3}
for tool in wrk go curl; do
  command -v $tool >/dev/null || { echo "$tool is required (bench/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$WORK" && mkdir -p "$WORK"
WRK_OUT=${WRK_OUT:-$WORK/wrk.out}
build_release orvalo orvalo-sim orvalo-bench-bare
(cd "$HERE/gin" && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE="$WORK/gocache" \
  go build -o "$WORK/gin-bench" .)
trap bench_cleanup EXIT

wait_health() {
  for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "nothing answers /health on port $1" >&2
  return 1
}

mkdir -p "$WORK/state"
SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state"
PIDS+=("$SIM_PID")
TMPDIR=$WORK start_orvalo_server "$WORK/orvalo"
PIDS+=("$ORVALO_PID")
BARE_PORT=$(free_port)
"$BUILD/bench/programs/orvalo-bench-bare" --port "$BARE_PORT" > "$WORK/bare.out" 2>&1 &
PIDS+=($!)
GIN_PORT=$(free_port)
"$WORK/gin-bench" -port "$GIN_PORT" > "$WORK/gin.out" 2> "$WORK/gin.err" &
PIDS+=($!)
wait_health "$BARE_PORT"
wait_health "$GIN_PORT"

# The three must give the same answer, or the comparison means nothing.
for port in "$ORVALO_PORT" "$BARE_PORT" "$GIN_PORT"; do
  curl -fsS -D "$WORK/head.$port" -o "$WORK/body.$port" "http://127.0.0.1:$port/health"
  tr -d '\r' < "$WORK/head.$port" | awk 'tolower($1) == "content-type:"' > "$WORK/type.$port"
done
for port in "$BARE_PORT" "$GIN_PORT"; do
  if ! cmp -s "$WORK/body.$ORVALO_PORT" "$WORK/body.$port" ||
     ! cmp -s "$WORK/type.$ORVALO_PORT" "$WORK/type.$port"; then
    echo "port $port answers /health differently from orvalo" >&2
    exit 1
  fi
done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%5s %5s %-7s %12s %10s %7s\n" conns round server "requests/s" "p99_ms" errors
for conns in 50 500; do
  rr=() pr=()
  for round in $(seq "$ROUNDS"); do
    declare -A rps=() p99=()
    for server in orvalo bare gin; do
      case $server in orvalo) port=$ORVALO_PORT ;; bare) port=$BARE_PORT ;; gin) port=$GIN_PORT ;; esac
      read -r r p e < <(wrk_run "$conns" "http://127.0.0.1:$port/health")
      rps[$server]=$r; p99[$server]=$p
      printf "%5s %5s %-7s %12.0f %10.2f %7s\n" "$conns" "$round" "$server" "$r" "$p" "$e"
    done
    rr+=("$(ratio "${rps[orvalo]}" "${rps[bare]}")")
    pr+=("$(ratio "${p99[orvalo]}" "${p99[bare]}")")
    printf "%5s %5s ratio orvalo/bare: requests/s %.2f, p99 %.2f; orvalo/gin: requests/s %.2f, p99 %.2f\n" \
      "$conns" "$round" "${rr[-1]}" "${pr[-1]}" \
      "$(ratio "${rps[orvalo]}" "${rps[gin]}")" "$(ratio "${p99[orvalo]}" "${p99[gin]}")"
  done
  printf "%5s median of %s rounds, orvalo/bare: requests/s %.2f, p99 %.2f\n" "$conns" "$ROUNDS" \
    "$(printf '%s\n' "${rr[@]}" | median)" "$(printf '%s\n' "${pr[@]}" | median)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
