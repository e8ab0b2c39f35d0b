#!/usr/bin/env bash
# Installs the npm packages the deployment tests use (tests/deploy/kubernetes-schemas: the
# Kubernetes API object schemas and a YAML reader) into OUTDIR/node_modules, exactly as
# locked in its package-lock.json (`npm ci`). Run by the build before the deployment tests;
# idempotent: when OUTDIR already holds what the lock file names, it asks no registry.
#
#   bash scripts/install-test-tools.sh [--soft] build/release/test-tools
#
# Exits non-zero when npm is missing or the install fails, unless --soft (the build's use)
# makes that a warning: the tests that need the packages then fail and say to run this
# script.
set -euo pipefail
soft=0
if [ "${1:-}" = "--soft" ]; then
  soft=1
  shift
fi
out=${1:?usage: install-test-tools.sh [--soft] OUTDIR}
src="$(cd "$(dirname "$0")/.." && pwd)/tests/deploy/kubernetes-schemas"
mkdir -p "$out"

# A copy of the lock file is left in OUTDIR after an install that succeeded: the same lock
# as the source's means nothing has changed since.
stamp="$out/installed.package-lock.json"
if [ -f "$stamp" ] && [ -d "$out/node_modules" ] && cmp -s "$src/package-lock.json" "$stamp"; then
  exit 0
fi
fail() {
  echo "install-test-tools: $*" >&2
  if [ "$soft" -eq 1 ]; then
    echo "warning: the deployment tests that need these packages will fail" >&2
    exit 0
  fi
  exit 1
}
command -v npm >/dev/null 2>&1 || fail "npm not found (bash scripts/install-deps.sh installs it)"
rm -rf "$stamp" "$out/node_modules"
cp "$src/package.json" "$src/package-lock.json" "$out/"
(cd "$out" && timeout 600 npm ci --no-audit --no-fund --ignore-scripts --prefer-offline \
  --loglevel=error) || fail "npm ci in $out failed"
cp "$src/package-lock.json" "$stamp"
echo "installed the deployment tests' npm packages into $out" >&2
