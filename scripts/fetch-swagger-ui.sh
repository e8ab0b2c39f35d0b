#!/usr/bin/env bash
# Fetches the files of the API documentation page (the npm package swagger-ui-dist, major
# version 5) into OUTDIR/package, for the build to embed into the binary.
#
# Never fails the build: without npm, or without the registry, it leaves OUTDIR/package
# absent, says so, and the build embeds a small fallback page instead. A package already
# fetched into OUTDIR is kept; npm's own cache serves repeated fetches in other build
# directories.
set -u
out=${1:?usage: fetch-swagger-ui.sh OUTDIR}
version=${SWAGGER_UI_DIST_VERSION:-5}
mkdir -p "$out"

if [ -f "$out/package/swagger-ui-bundle.js" ] && [ -f "$out/package/index.html" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "warning: npm not found: the documentation page falls back to a plain page" >&2
  exit 0
fi

tmp=$(mktemp -d "$out/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if (cd "$tmp" && timeout 300 npm pack "swagger-ui-dist@$version" --silent --prefer-offline \
      >pack.out 2>pack.err); then
  tarball=$(tail -n 1 "$tmp/pack.out")
  if tar -xzf "$tmp/$tarball" -C "$tmp" && [ -f "$tmp/package/swagger-ui-bundle.js" ]; then
    rm -rf "$out/package"
    mv "$tmp/package" "$out/package"
    echo "fetched $tarball for the documentation page" >&2
    exit 0
  fi
fi
echo "warning: could not fetch swagger-ui-dist@$version from the npm registry" \
  "($(tail -n 3 "$tmp/pack.err" 2>/dev/null | tr '\n' ' ')): the documentation page falls" \
  "back to a plain page" >&2
exit 0
