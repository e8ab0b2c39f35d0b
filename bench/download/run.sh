#!/usr/bin/env bash
# Download + extraction benchmark: a 1 GiB training result (64 files of 16 MiB of random
# bytes, as tar.gz and as zip) served by orvalo-sim, fetched and unpacked once by
# `orvalo attach` (settings, login, status, result details, presign, download, extraction,
# archive removal) and once by `curl -o` followed by `bsdtar -xf`, in the same run.
# Reports wall time (median of RUNS) and peak RSS of each and the ratios.
#
#   bench/download/run.sh [WORKDIR]    (RUNS=3 by default; WORKDIR keeps the archives, ~4 GiB)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
WORK=${1:-/tmp/orvalo-download-bench}
RUNS=${RUNS:-3}
for tool in curl bsdtar bc python3 zip; do
  command -v $tool >/dev/null || { echo "$tool is required (bench/install-deps.sh)" >&2; exit 1; }
done
build_release orvalo orvalo-sim

mkdir -p "$WORK"
if [ ! -f "$WORK/src/.done" ]; then
  rm -rf "$WORK/src"
  mkdir -p "$WORK/src/result"
  for i in $(seq -w 1 64); do head -c $((16 << 20)) /dev/urandom > "$WORK/src/result/part-$i.bin"; done
  touch "$WORK/src/.done"
fi
[ -f "$WORK/result.tar.gz" ] || (cd "$WORK/src" && tar -czf "$WORK/result.tar.gz.tmp" result && mv "$WORK/result.tar.gz.tmp" "$WORK/result.tar.gz")
[ -f "$WORK/result.zip" ] || (cd "$WORK/src" && zip -qr "$WORK/result.zip.tmp.zip" result && mv "$WORK/result.zip.tmp.zip" "$WORK/result.zip")
rm -rf "$WORK/repo" "$WORK/dataset"
make_repo "$WORK/repo"
mkdir -p "$WORK/dataset" && echo "1,1" > "$WORK/dataset/d.csv"

export ORVALO_SIM_PASSWORD=bench-password
export ORVALO_REMOTE_LOG_DIR=$WORK/logs
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
SIM_PID=
trap '[ -n "$SIM_PID" ] && kill $SIM_PID 2>/dev/null; wait 2>/dev/null || true' EXIT

printf "%-7s %-14s %10s %14s\n" format tool wall_s peak_rss_MiB
for format in tar.gz zip; do
  cat > "$WORK/scenario.yaml" <<YAML
statuses: [{status: Completed}]
result_delay_seconds: 0
result_format: $format
result_archive: $WORK/result.$format
YAML
  rm -rf "$WORK/state" "$WORK/out"
  SIM_LOG=$WORK/sim.log start_sim --state "$WORK/state" --scenario "$WORK/scenario.yaml"
  export NACOS_HOST=127.0.0.1 NACOS_PORT=$SIM_PORT
  # One training run makes the job set (and is the warm-up: it downloads the result once).
  "$BUILD/orvalo" train -c "{\"git_url\":\"file://$WORK/repo\",\"git_branch\":\"main\"}" \
    -r '{"clusterID":"sim-cluster-1"}' -i 1 -m train.py -a '[]' \
    -d "{\"name\":\"d\",\"mount_path\":\"$WORK/dataset\"}" -o "$WORK/out" > "$WORK/train.out" 2>&1
  jobset=$(grep -o '"jobSetID":"[0-9]\+"' "$WORK/train.out" | grep -o '[0-9]\+' | head -1)
  package=$(grep -o '"type":"batchDownload","params":{[^}]*"packageID":[0-9]\+' "$WORK/train.out" |
            grep -o '[0-9]\+$' | tail -1)
  if [ -z "$jobset" ] || [ -z "$package" ]; then
    echo "no job set or package in $WORK/train.out" >&2
    exit 1
  fi
  cat "$WORK/result.$format" > /dev/null  # page cache warm for both contenders

  : > "$WORK/o.wall"; : > "$WORK/c.wall"; : > "$WORK/o.rss"; : > "$WORK/c.rss"
  for _ in $(seq "$RUNS"); do
    rm -rf "$WORK/out"; sync
    read -r w r < <(measure "$BUILD/orvalo" attach "$jobset" -o "$WORK/out")
    [ -f "$WORK/out/result/part-64.bin" ] || { echo "orvalo attach left no result" >&2; exit 1; }
    echo "$w" >> "$WORK/o.wall"; echo "$r" >> "$WORK/o.rss"

    rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync
    read -r url token < <(python3 "$(dirname "$0")/presign.py" "$SIM_PORT" "$package")
    read -r w1 r1 < <(measure curl -sS -f -H "Authorization: Bearer $token" \
      -o "$WORK/out/result.$format" "$url")
    read -r w2 r2 < <(measure bsdtar -xf "$WORK/out/result.$format" -C "$WORK/out")
    [ -f "$WORK/out/result/part-64.bin" ] || { echo "bsdtar left no result" >&2; exit 1; }
    rm -f "$WORK/out/result.$format"
    echo "$w1 + $w2" | bc -l >> "$WORK/c.wall"; echo $(( r1 > r2 ? r1 : r2 )) >> "$WORK/c.rss"
  done
  kill "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=

  ow=$(median < "$WORK/o.wall"); cw=$(median < "$WORK/c.wall")
  orss=$(sort -n "$WORK/o.rss" | tail -1); crss=$(sort -n "$WORK/c.rss" | tail -1)
  printf "%-7s %-14s %10.2f %14.1f\n" "$format" "orvalo attach" "$ow" "$(ratio "$orss" 1024)"
  printf "%-7s %-14s %10.2f %14.1f\n" "$format" "curl + bsdtar" "$cw" "$(ratio "$crss" 1024)"
  printf "%-7s wall ratio orvalo/(curl+bsdtar): %.2f\n" "$format" "$(ratio "$ow" "$cw")"
done
rm -rf "$WORK/out" "$WORK/tmp" "$WORK/state"
