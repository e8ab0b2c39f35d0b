#!/usr/bin/env bash
# Installs every Debian package that building, running and testing orvalo needs.
# Idempotent: when everything is present it changes nothing and asks no registry.
set -euo pipefail

PACKAGES=(
  cmake ninja-build pkg-config g++ git ca-certificates
  googletest libgtest-dev libgmock-dev
  libcurl4-openssl-dev libarchive-dev libsnappy-dev libbrotli-dev libzstd-dev liblz4-dev
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libfmt-dev libmariadb-dev mariadb-server
  librestinio-dev libasio-dev libhttp-parser-dev
  libarchive-tools unzip zip curl python3 procps ccache
  shellcheck prometheus dpkg-dev help2man
  man-db file openssh-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches the API documentation page's files at build time and the deployment tests'
# packages (scripts/install-test-tools.sh); any npm on the PATH will do. The deployment
# tests also need shellcheck, promtool (from prometheus) and dpkg-shlibdeps (from dpkg-dev,
# for the Debian package); cpack's Debian generator runs `file`; the manual pages are made
# by help2man and read back with `man` (man-db); and the ssh clone tests run the ssh client.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
