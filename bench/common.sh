# Shared pieces of the benchmark scripts (sourced).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TIME=/usr/bin/time
[ -x "$TIME" ] || { echo "/usr/bin/time is required (bench/install-deps.sh)" >&2; exit 1; }

# Builds the release binaries the benchmarks run.
build_release() {
  cmake --preset release -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/release" --target "$@" >/dev/null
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
start_sim() {
  SIM_PORT=$(free_port)
  "$ROOT/build/release/orvalo-sim" --port "$SIM_PORT" "$@" > "${SIM_LOG:-/dev/null}" 2>&1 &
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
