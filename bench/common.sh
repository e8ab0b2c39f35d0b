# Shared pieces of the benchmark scripts (sourced).
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TIME=/usr/bin/time
[ -x "$TIME" ] || { echo "/usr/bin/time is required (bench/install-deps.sh)" >&2; exit 1; }

# The build whose binaries the benchmarks run: the release build of this checkout, or the
# directory ORVALO_BENCH_BUILD names (bench/ab.sh sets it to each side's build in turn; that
# build is then taken as it is, never rebuilt here). ORVALO_BENCH_SIM, when set, is the
# orvalo-sim every run uses, so that both sides of a comparison meet the same platform.
BUILD=${ORVALO_BENCH_BUILD:-$ROOT/build/release}
SIM_BIN=${ORVALO_BENCH_SIM:-$BUILD/orvalo-sim}

# Builds the release binaries the benchmarks run (unless another build was named).
build_release() {
  [ -n "${ORVALO_BENCH_BUILD:-}" ] && return 0
  cmake --preset release -S "$ROOT" >/dev/null
  cmake --build "$BUILD" --target "$@" >/dev/null
}

# Runs a command under /usr/bin/time; prints "<wall seconds> <peak RSS KiB>". Its output
# goes to $MEASURE_OUT (default /dev/null).
measure() {
  local out
  out=$(mktemp)
  "$TIME" -v "$@" > "${MEASURE_OUT:-/dev/null}" 2> "$out" || { cat "$out" >&2; rm -f "$out"; return 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out")
  rm -f "$out"
  echo "$wall $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "$1 / $2" | bc -l; }
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Starts orvalo-sim on a free port with the given extra arguments; sets SIM_PORT, SIM_PID.
# SIM_NICE (default 0) lowers its priority: it stands in for a platform on other machines.
start_sim() {
  SIM_PORT=$(free_port)
  nice -n "${SIM_NICE:-0}" "$SIM_BIN" --port "$SIM_PORT" "$@" \
    > "${SIM_LOG:-/dev/null}" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  SIM_PID=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$SIM_PORT/sim/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "orvalo-sim did not start" >&2
  return 1
}

# Makes a one-commit git repository with a start file at $1.
make_repo() {
  git init -q "$1"
  git -C "$1" checkout -q -b main
  echo 'print("train")' > "$1/train.py"
  git -C "$1" add -A
  git -C "$1" -c user.name=bench -c user.email=bench@example.com commit -q -m bench
}

# Starts `orvalo server` on a free port against the running simulator, output in $1.out and
# $1.err; sets ORVALO_PORT and ORVALO_PID once /health answers.
start_orvalo_server() {
  local prefix=$1
  ORVALO_PORT=$(free_port)
  NACOS_HOST=127.0.0.1 NACOS_PORT=$SIM_PORT \
    "$BUILD/orvalo" server --port "$ORVALO_PORT" > "$prefix.out" 2> "$prefix.err" &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  ORVALO_PID=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$ORVALO_PORT/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "orvalo server did not start: $(cat "$prefix.err")" >&2
  return 1
}

# Prints "<requests/s> <p99 ms> <errors>" of one wrk run: wrk_run CONNS URL [SCRIPT].
# THREADS (default 2) and DURATION (default 10 s) apply; the full output is in $WRK_OUT.
wrk_run() {
  local conns=$1 url=$2 script=${3:-}
  local args=(-t"${THREADS:-2}" -c"$conns" -d"${DURATION:-10}s" --latency --timeout 10s)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" "$url" > "$WRK_OUT"
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' "$WRK_OUT")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$WRK_OUT")
  errs=$(awk '/Non-2xx/ {n+=$NF} /Socket errors/ {gsub(/,/,""); n+=$4+$6+$8+$10} END {print n+0}' "$WRK_OUT")
  echo "$rps $p99 $errs"
}

# Serves the git repository $1/$2 over git's own transport on a free loopback port (the
# service clones only from network addresses, never from local paths); sets GIT_URL to its
# git://127.0.0.1:PORT/$2 address once it answers. The daemon is added to PIDS, so
# bench_cleanup stops it.
start_git_daemon() {
  local base=$1 name=$2 port
  port=$(free_port)
  git daemon --export-all --reuseaddr --base-path="$base" --listen=127.0.0.1 --port="$port" \
    --pid-file="$base/git-daemon.pid" "$base/$name" > "$base/git-daemon.log" 2>&1 &
  PIDS+=($!)
  GIT_URL=git://127.0.0.1:$port/$name
  for _ in $(seq 100); do
    if git ls-remote "$GIT_URL" >/dev/null 2>&1; then
      PIDS+=("$(cat "$base/git-daemon.pid")")
      return 0
    fi
    sleep 0.1
  done
  echo "git daemon did not serve $GIT_URL: $(cat "$base/git-daemon.log")" >&2
  return 1
}

# A git repository served by git daemon and a model for inference submissions: sets
# SUBMIT_BODY.
prepare_inference() {
  local work=$1 state=$2
  rm -rf "$work/repo"
  make_repo "$work/repo"
  start_git_daemon "$work" repo
  mkdir -p "$state/host-models/m/v1"
  head -c 4096 /dev/urandom > "$state/host-models/m/v1/weights.bin"
  # shellcheck disable=SC2034  # read by the scripts that source this file
  SUBMIT_BODY='{"version":"v1","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},"code_config":{"id":1,"code_repo_name":"repo","git_url":"'$GIT_URL'","git_branch":"main"},"resource":{"clusterId":"sim-cluster-1","type":"CPU","name":"c1","availableCount":1,"BaseResourceSpecs":[{"type":"CPU","name":"c1","availableValue":2}]},"command":"train.py"}'
}

# Processes to stop when the script ends, and a throwaway MariaDB (scripts/start-mariadb.sh,
# which sets ORVALO_TEST_DSN and ORVALO_MARIADB_*) stopped then too.
PIDS=()
BENCH_MARIADB_DIR=
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$BENCH_MARIADB_DIR" ]; then
    "$ROOT/scripts/stop-mariadb.sh" "$BENCH_MARIADB_DIR" >/dev/null 2>&1 || true
  fi
}
start_bench_mariadb() {
  trap bench_cleanup EXIT
  eval "$("$ROOT/scripts/start-mariadb.sh")"
  BENCH_MARIADB_DIR=$ORVALO_MARIADB_DIR
}
