#!/usr/bin/env bash
# File-listing benchmark: GetAllFiles (the upload's walk of a code, dataset or model
# directory) over 100,000 files in 1,000 directories, against `find DIR -type f`, both
# printing every path, page cache warm. Median wall time of RUNS (default 10) by hyperfine.
#
#   bench/files/run.sh [WORKDIR]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
WORK=${1:-/tmp/orvalo-files-bench}
RUNS=${RUNS:-10}
command -v hyperfine >/dev/null || { echo "hyperfine is required (bench/install-deps.sh)" >&2; exit 1; }
build_release orvalo-bench-filelist

if [ ! -f "$WORK/.done" ]; then
  rm -rf "$WORK" && mkdir -p "$WORK/tree"
  python3 - "$WORK/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    sub = os.path.join(root, "d%02d" % (d // 100), "s%03d" % d)
    os.makedirs(sub)
    for f in range(100):
        with open(os.path.join(sub, "file-%03d.dat" % f), "w") as fh:
            fh.write("x")
PY
  touch "$WORK/.done"
fi
n_find=$(find "$WORK/tree" -type f | wc -l)
n_ours=$("$BUILD/bench/programs/orvalo-bench-filelist" "$WORK/tree" | wc -l)
[ "$n_find" = "$n_ours" ] || { echo "listings differ: find $n_find, GetAllFiles $n_ours" >&2; exit 1; }

hyperfine -N --warmup 3 --runs "$RUNS" --export-json "$WORK/result.json" \
  -n GetAllFiles "$BUILD/bench/programs/orvalo-bench-filelist $WORK/tree" \
  -n find "find $WORK/tree -type f" > /dev/null
python3 - "$WORK/result.json" "$n_find" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
o, f = r["GetAllFiles"]["median"], r["find"]["median"]
print("files: %s" % sys.argv[2])
print("%-12s median %8.1f ms" % ("GetAllFiles", o * 1000))
print("%-12s median %8.1f ms" % ("find -type f", f * 1000))
print("wall ratio GetAllFiles/find: %.2f" % (o / f))
PY
