#!/usr/bin/env bash
# The run command: installs what is missing, builds orvalo and its platform simulator,
# starts the simulator, and runs one real `orvalo train` against it — from a sample git
# repository and dataset made here — to an unpacked result directory and a training log
# copy. Everything it makes lives under one demo directory (default: ./demo-run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

demo=${ORVALO_DEMO_DIR:-$root/demo-run}
port=${ORVALO_DEMO_PORT:-31203}

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orvalo orvalo-sim -j 2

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

# The simulator plays the platform and the configuration server on one port.
build/release/orvalo-sim --port "$port" --state "$demo/sim-state" >"$demo/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$port/sim/health" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

# Where the training log copy goes: /remote-logs when it can be written, else the demo dir.
logdir=/remote-logs
if ! mkdir -p "$logdir" 2>/dev/null || [ ! -w "$logdir" ]; then
  logdir="$demo/remote-logs"
  export ORVALO_REMOTE_LOG_DIR="$logdir"
fi

export NACOS_HOST=127.0.0.1 NACOS_PORT="$port"
set +e
build/release/orvalo train \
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
