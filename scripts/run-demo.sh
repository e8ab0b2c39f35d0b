#!/usr/bin/env bash
# The run command: installs what is missing, builds orvalo, its platform simulator and the
# manual pages, starts the simulator, and runs one real `orvalo train` against it — from a
# sample git repository and dataset made here — to an unpacked result directory and a
# training log copy. Everything it makes lives under one demo directory (default:
# ./demo-run).
#
# The simulator listens on ORVALO_DEMO_PORT when that is set (a port already taken then
# ends the demo with a line saying so), else on 31203, or on a free port when 31203 is
# taken. `train` runs only once the process answering on that port has shown that it is
# this demo's own simulator. ORVALO_DEMO_PREBUILT=DIR uses the orvalo and orvalo-sim already
# built in DIR and neither installs nor builds anything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

demo=${ORVALO_DEMO_DIR:-$root/demo-run}

if [ -n "${ORVALO_DEMO_PREBUILT:-}" ]; then
  bin=$ORVALO_DEMO_PREBUILT
else
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvalo orvalo-sim man-pages completion-scripts -j 2
  bin=$root/build/release
fi

rm -rf "$demo"
mkdir -p "$demo"

# A sample repository with the start command on a branch of its own.
repo="$demo/repo"
git init -q "$repo"
git -C "$repo" checkout -q -b main
mkdir -p "$repo/src"
cat >"$repo/src/train.py" <<'PY'
import argparse
parser = argparse.ArgumentParser()
parser.add_argument("--lr", type=float, default=0.01)
parser.add_argument("--epochs", type=int, default=1)
print(parser.parse_args())
PY
echo "# sample model code" >"$repo/README.md"
git -C "$repo" add -A
git -C "$repo" -c user.name=demo -c user.email=demo@example.com commit -q -m "sample training code"

# A sample dataset.
mkdir -p "$demo/dataset"
for i in $(seq 1 20); do echo "$i,$((i * i))"; done >"$demo/dataset/train.csv"

# A free loopback port, as the kernel hands one out.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The simulator plays the platform and the configuration server on one port. Its login user
# carries a name made for this run: the settings document on the port names it only when
# the simulator answering there is this one.
user="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
sim_pid=""
trap 'if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; fi' EXIT

# Starts the simulator on port $1 and waits for its "listening" line; fails (status 1) when
# it ended instead, which is what a port already taken does.
start_sim() {
  "$bin/orvalo-sim" --port "$1" --user "$user" --state "$demo/sim-state" >"$demo/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 300); do
    if grep -q "^orvalo-sim: listening on 127.0.0.1:$1;" "$demo/sim.log"; then return 0; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid" 2>/dev/null || true
      sim_pid=""
      return 1
    fi
    sleep 0.1
  done
  echo "run-demo: the simulator did not start within 30 s (log: $demo/sim.log)" >&2
  exit 1
}

if [ -n "${ORVALO_DEMO_PORT:-}" ]; then
  port=$ORVALO_DEMO_PORT
  if ! start_sim "$port"; then
    echo "run-demo: the simulator cannot listen on port $port (ORVALO_DEMO_PORT): $(tail -n 1 "$demo/sim.log")" >&2
    echo "run-demo: choose a free port, or unset ORVALO_DEMO_PORT to have one picked" >&2
    exit 1
  fi
else
  port=31203
  if ! start_sim "$port"; then
    taken=$port
    port=$(free_port)
    echo "run-demo: port $taken is taken by another process; the simulator uses port $port"
    if ! start_sim "$port"; then
      echo "run-demo: the simulator cannot listen on port $port either: $(tail -n 1 "$demo/sim.log")" >&2
      exit 1
    fi
  fi
fi

# The process answering on the port must be this demo's simulator: its settings document
# names this run's user. Nothing is uploaded anywhere else.
doc=$(curl -fsS --max-time 10 \
  "http://127.0.0.1:$port/nacos/v1/cs/configs?dataId=remote-task-config&group=RIRE" 2>&1) || doc=""
if ! grep -q "$user" <<<"$doc"; then
  echo "run-demo: the process answering on port $port is not this demo's simulator" \
    "(its settings document does not name the user $user): not running train" >&2
  exit 1
fi
echo "run-demo: simulator (pid $sim_pid) on 127.0.0.1:$port, log $demo/sim.log"

# Where the training log copy goes: ORVALO_REMOTE_LOG_DIR (default /remote-logs) when it can
# be written, else the demo dir.
logdir=${ORVALO_REMOTE_LOG_DIR:-/remote-logs}
if ! mkdir -p "$logdir" 2>/dev/null || [ ! -w "$logdir" ]; then
  logdir="$demo/remote-logs"
  export ORVALO_REMOTE_LOG_DIR="$logdir"
fi

export NACOS_HOST=127.0.0.1 NACOS_PORT="$port"
set +e
"$bin/orvalo" train \
  -c "{\"id\":1,\"code_repo_name\":\"sample\",\"git_url\":\"file://$repo\",\"git_branch\":\"main\"}" \
  -r '{"clusterID":"sim-cluster-1","type":"CPU","name":"small","resources":[{"type":"CPU","name":"cores","availableValue":2,"number":1}]}' \
  -i 1 \
  -m src/train.py \
  -a '["--lr=0.05","--epochs=3"]' \
  -d "{\"id\":1,\"name\":\"sample-data\",\"version\":\"v1\",\"mount_path\":\"$demo/dataset\"}" \
  -o "$demo/output"
status=$?
set -e

echo
echo "orvalo train exited with status $status"
echo "results:          $demo/output"
find "$demo/output" -type f 2>/dev/null | sed 's/^/  /'
echo "training log copy: $(find "$logdir" -maxdepth 1 -name '*.log' 2>/dev/null | sort | tail -n 1)"
echo "simulator log:    $demo/sim.log"
exit $status
