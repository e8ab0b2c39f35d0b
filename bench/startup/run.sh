#!/usr/bin/env bash
# Start-up benchmark: `orvalo --help` (process start, option set-up, help text, exit).
# Median wall time by hyperfine over RUNS (default 200) and peak RSS by /usr/bin/time.
#
#   bench/startup/run.sh
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-200}
command -v hyperfine >/dev/null || { echo "hyperfine is required (bench/install-deps.sh)" >&2; exit 1; }
build_release orvalo
BIN=$BUILD/orvalo
out=$(mktemp)
hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$out" "$BIN --help" > /dev/null
read -r _ rss < <(measure "$BIN" --help)
python3 - "$out" "$rss" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("orvalo --help: median %.2f ms (min %.2f, max %.2f, %d runs), peak RSS %.1f MiB"
      % (r["median"] * 1000, r["min"] * 1000, r["max"] * 1000, len(r["times"]),
         int(sys.argv[2]) / 1024))
PY
rm -f "$out"
