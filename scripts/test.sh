#!/usr/bin/env bash
# The one test command: installs what is missing, builds, starts a throwaway MariaDB and
# runs every test in the release and the asan presets (the release build is also packaged
# as a .deb first).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("${@}")
if [ ${#presets[@]} -eq 0 ]; then presets=(release asan); fi

# A throwaway database server for the tests that need one; stopped on every way out.
eval "$(bash scripts/start-mariadb.sh)"
# Here a database test that cannot run is a failure, not a skip.
export ORVALO_REQUIRE_TEST_DSN=1
trap 'bash scripts/stop-mariadb.sh "$ORVALO_MARIADB_DIR"' EXIT

status=0
for preset in "${presets[@]}"; do
  echo "== preset $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 2
  # The Debian package of the release build (build/release/orvalo_<version>_<arch>.deb),
  # which the deployment tests unpack and run.
  if [ "$preset" = release ] && ! cpack --preset release; then status=1; fi
  if ! ctest --preset "$preset" --timeout 600; then status=1; fi
done
exit $status
