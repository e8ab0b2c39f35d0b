#!/usr/bin/env bash
# Fetches the files of the API documentation page (the npm package swagger-ui-dist, pinned
# to one version and checked against its published sha512 integrity) into OUTDIR/package,
# for the build to embed into the binary, so that two builds of one commit embed the same
# files.
#
# Never fails the build: without npm, or without the registry, it leaves OUTDIR/package
# absent, says so, and the build embeds a small fallback page instead. A tarball whose
# checksum differs is never unpacked. A package already fetched into OUTDIR is kept when it
# is the pinned one; npm's own cache serves repeated fetches in other build directories.
set -u
out=${1:?usage: fetch-swagger-ui.sh OUTDIR}
# To move to another version, change both lines: the integrity is the "dist.integrity" that
# `npm view swagger-ui-dist@VERSION dist.integrity` prints.
version=5.36.0
integrity=sha512-Lt6/Kb0gXmLdiabLhvso4VdJP9V7qJWB0zh0gzeXUV3+CMOTzMmvpJRSXN7EAjfwixwmoi9ezDbLHiexC7lA9A==
mkdir -p "$out"

# The integrity of the tarball that was unpacked, kept beside it.
stamp="$out/package.integrity"
if [ -f "$out/package/swagger-ui-bundle.js" ] && [ -f "$out/package/index.html" ] &&
  [ "$(cat "$stamp" 2>/dev/null)" = "$integrity" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "warning: npm not found: the documentation page falls back to a plain page" >&2
  exit 0
fi

# "sha512-<base64>" as the hexadecimal digest sha512sum prints.
want=$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')

tmp=$(mktemp -d "$out/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if (cd "$tmp" && timeout 300 npm pack "swagger-ui-dist@$version" --silent --prefer-offline \
      >pack.out 2>pack.err); then
  tarball=$(tail -n 1 "$tmp/pack.out")
  got=$(sha512sum "$tmp/$tarball" | cut -d ' ' -f 1)
  if [ "$got" != "$want" ]; then
    echo "warning: $tarball does not match its pinned sha512 checksum (got $got): it is not" \
      "used, and the documentation page falls back to a plain page" >&2
    exit 0
  fi
  if tar -xzf "$tmp/$tarball" -C "$tmp" && [ -f "$tmp/package/swagger-ui-bundle.js" ]; then
    rm -rf "$out/package" "$stamp"
    mv "$tmp/package" "$out/package"
    printf '%s\n' "$integrity" >"$stamp"
    echo "fetched $tarball (sha512 checked) for the documentation page" >&2
    exit 0
  fi
fi
echo "warning: could not fetch swagger-ui-dist@$version from the npm registry" \
  "($(tail -n 3 "$tmp/pack.err" 2>/dev/null | tr '\n' ' ')): the documentation page falls" \
  "back to a plain page" >&2
exit 0
