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
# What failed, repeated at the very end: a CI log is often read from its tail only.
failures=()
for preset in "${presets[@]}"; do
  echo "== preset $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 2
  # The Debian package of the release build (build/release/orvalo_<version>_<arch>.deb),
  # which the deployment tests unpack and run.
  if [ "$preset" = release ] && ! cpack --preset release; then
    status=1
    failures+=("$preset: cpack failed")
  fi
  if ! ctest --preset "$preset" --timeout 600; then
    status=1
    failures+=("$preset: ctest failed")
    failed_list="build/$preset/Testing/Temporary/LastTestsFailed.log"
    if [ -s "$failed_list" ]; then
      while IFS= read -r line; do
        failures+=("$preset:   $line")
        # The end of the test's own output, from ctest's log of the run.
        failures+=("$(awk -v name="${line#*:}" '
          $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == name); next }
          mine && /^<end of output>$/ { mine = 0 }
          mine { print "      | " $0 }' "build/$preset/Testing/Temporary/LastTest.log" | tail -n 40)")
      done <"$failed_list"
    fi
  fi
done
if [ ${#failures[@]} -gt 0 ]; then
  echo "== what failed =="
  printf '%s\n' "${failures[@]}"
fi
exit $status
