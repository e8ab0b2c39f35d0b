#!/usr/bin/env bash
# Installs the Debian packages the benchmarks and fuzzers need on top of scripts/install-deps.sh:
# the load generator, the command timer, the Go toolchain with gin for the comparison server,
# and clang 19 with its libFuzzer runtime (clang 14 cannot compile libstdc++'s <expected>).
# Idempotent.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"

PACKAGES=(
  wrk hyperfine time bc python3
  golang-go golang-github-gin-gonic-gin-dev golang-github-go-sql-driver-mysql-dev
  clang-19 libclang-rt-19-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
