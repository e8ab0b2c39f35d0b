#!/usr/bin/env bash
# JSON decoding benchmark: the service's reader of request bodies (with its limits) beside
# plain nlohmann::json::parse of the same bytes, in MiB/s, for an ordinary body and hostile
# shapes (deep arrays, many empty objects or arrays, many keys, one long string) of 1, 8 and
# 64 MiB. A hostile shape is either read or refused; the time is until the outcome. Best of
# RUNS (default 3) per figure; the peak RSS of the whole run at the end.
#
#   bench/json/run.sh [MIB...]
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
build_release orvalo-bench-json
out=$(mktemp)
trap 'rm -f "$out"' EXIT
read -r wall rss < <(MEASURE_OUT="$out" measure "$ROOT/build/release/bench/programs/orvalo-bench-json" "$@")
cat "$out"
echo "whole run: ${wall} s, peak RSS $((rss / 1024)) MiB"
