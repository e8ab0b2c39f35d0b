#!/usr/bin/env bash
# How fast `orvalo train` ends, against orvalo-sim:
#   polling    SIGINT while the run polls a job set that keeps running: signal to exit;
#   upload     SIGINT while the simulator holds every upload (slow fault): signal to exit;
#   last log   a run whose last log copy the simulator holds for 60 s: "任务完成" to exit.
# Median over RUNS (default 5) each. Goals: polling ≤ 8 s, upload ≤ 3 s, last log ≤ 10 s.
#
#   bench/interrupt/run.sh [work directory]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-5}
WORK=${1:-/tmp/orvalo-interrupt-bench}
build_release orvalo orvalo-sim
BIN=$BUILD/orvalo
rm -rf "$WORK" && mkdir -p "$WORK/tmp"
make_repo "$WORK/repo"
mkdir -p "$WORK/dataset" && echo "1,1" > "$WORK/dataset/d.csv"
export ORVALO_SIM_PASSWORD=bench-password ORVALO_REMOTE_LOG_DIR=$WORK/logs TMPDIR=$WORK/tmp
SIM_PID=
TRAIN_PID=
trap '[ -n "$TRAIN_PID" ] && kill -9 $TRAIN_PID 2>/dev/null; [ -n "$SIM_PID" ] && kill $SIM_PID 2>/dev/null; wait 2>/dev/null || true' EXIT

now() { date +%s.%N; }
# Waits (up to 120 s) until file $1 holds text $2.
wait_for() {
  for _ in $(seq 1200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "\"$2\" never appeared in $1" >&2
  return 1
}
start_train() {
  rm -rf "$WORK/out"
  "$BIN" train -c "{\"git_url\":\"file://$WORK/repo\",\"git_branch\":\"main\"}" \
    -r '{"clusterID":"sim-cluster-1"}' -i 1 -m train.py -a '[]' \
    -d "{\"name\":\"d\",\"mount_path\":\"$WORK/dataset\"}" -o "$WORK/out" \
    > "$WORK/train.out" 2> "$WORK/train.err" &
  TRAIN_PID=$!
}
# One case: scenario $1, the file and text to wait for ($2, $3), whether to send SIGINT ($4).
# Prints the seconds from that text to the end of the run.
one() {
  printf '%s\n' "$1" > "$WORK/scenario.yaml"
  rm -rf "$WORK/state"
  SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
  export NACOS_HOST=127.0.0.1 NACOS_PORT=$SIM_PORT
  start_train
  wait_for "$2" "$3"
  local t0
  t0=$(now)
  [ "$4" = yes ] && kill -INT "$TRAIN_PID"
  wait "$TRAIN_PID" || true
  TRAIN_PID=
  ratio "$(now) - $t0" 1
  kill "$SIM_PID" 2>/dev/null; wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
}

printf "%-9s %10s %6s\n" case median_s goal_s
declare -A goal=([polling]=8 [upload]=3 [last_log]=10)
for c in polling upload last_log; do
  : > "$WORK/$c.s"
  for _ in $(seq "$RUNS"); do
    case $c in
      polling) one "statuses: [{status: Running, seconds: 600}, {status: Completed}]" \
                   "$WORK/train.out" "任务运行中" yes >> "$WORK/$c.s" ;;
      upload) one "faults: [{exchange: upload, kind: slow, count: 10, seconds: 60}]" \
                  "$WORK/sim.log" "slow fault: holding the upload request" yes >> "$WORK/$c.s" ;;
      last_log) one "$(printf '%s\n' 'statuses: [{status: Running, seconds: 1}, {status: Completed}]' \
                        'result_delay_seconds: 0' \
                        'faults: [{exchange: logs, kind: slow, count: 10, seconds: 60}]')" \
                    "$WORK/train.out" "任务完成，状态" no >> "$WORK/$c.s" ;;
    esac
  done
  printf "%-9s %10.2f %6s\n" "$c" "$(median < "$WORK/$c.s")" "${goal[$c]}"
done
