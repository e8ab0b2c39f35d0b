#!/usr/bin/env bash
# Upload benchmark: 1 GiB as one large file and as 20,000 small files, sent to a local
# receiver that discards the body, once with orvalo's UploadFiles and once with `curl -F`,
# in the same run. Reports wall time (median of RUNS) and peak RSS for each, and the ratios.
#
#   bench/upload/run.sh [WORKDIR]     (RUNS=3 by default; WORKDIR keeps the generated data)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
WORK=${1:-/tmp/orvalo-upload-bench}
RUNS=${RUNS:-3}
BUILD=$ROOT/build/bench-upload
command -v curl >/dev/null || { echo "curl is required" >&2; exit 1; }

cmake -S "$ROOT/bench/upload" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" >/dev/null

mkdir -p "$WORK/large" "$WORK/small"
if [ ! -f "$WORK/large/big.bin" ]; then
  head -c $((1 << 30)) /dev/urandom > "$WORK/large/big.bin"
fi
if [ ! -f "$WORK/small/.done" ]; then
  python3 - "$WORK/small" <<'PY'
import os, sys
d = sys.argv[1]
size = (1 << 30) // 20000
block = os.urandom(size + 20000)
for i in range(20000):
    sub = os.path.join(d, "d%02d" % (i % 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(block[i:i + size])
open(os.path.join(d, ".done"), "w").close()
PY
fi
find "$WORK/large" -type f -name '*.bin' | sort > "$WORK/large.list"
find "$WORK/small" -type f -name '*.bin' | sort > "$WORK/small.list"
for set in large small; do
  {
    echo 'form-string = "info={\"userID\":1,\"bucketID\":1,\"name\":\"bench\"}"'
    while read -r f; do echo "form = \"files=@$f;type=application/octet-stream\""; done < "$WORK/$set.list"
  } > "$WORK/$set.curlrc"
  xargs -d '\n' cat < "$WORK/$set.list" > /dev/null  # warm the page cache for both contenders
done

"$BUILD/upload_receiver" > "$WORK/port" &
RECEIVER=$!
trap 'kill $RECEIVER 2>/dev/null; wait $RECEIVER 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
URL="http://127.0.0.1:$(cat "$WORK/port")/upload"

printf "%-6s %-8s %10s %12s\n" set tool wall_s peak_rss_MiB
for set in large small; do
  : > "$WORK/o.wall"; : > "$WORK/c.wall"; : > "$WORK/o.rss"; : > "$WORK/c.rss"
  for _ in $(seq "$RUNS"); do
    read -r w r < <(measure "$BUILD/upload_bench" "$URL" "$WORK/$set" "$WORK/$set.list")
    echo "$w" >> "$WORK/o.wall"; echo "$r" >> "$WORK/o.rss"
    read -r w r < <(measure curl -sS -o /dev/null -H 'Expect:' -K "$WORK/$set.curlrc" "$URL")
    echo "$w" >> "$WORK/c.wall"; echo "$r" >> "$WORK/c.rss"
  done
  ow=$(median < "$WORK/o.wall"); cw=$(median < "$WORK/c.wall")
  orss=$(sort -n "$WORK/o.rss" | tail -1); crss=$(sort -n "$WORK/c.rss" | tail -1)
  printf "%-6s %-8s %10.2f %12.1f\n" "$set" orvalo "$ow" "$(ratio "$orss" 1024)"
  printf "%-6s %-8s %10.2f %12.1f\n" "$set" curl "$cw" "$(ratio "$crss" 1024)"
  printf "%-6s wall ratio orvalo/curl: %.2f\n" "$set" "$(ratio "$ow" "$cw")"
done
