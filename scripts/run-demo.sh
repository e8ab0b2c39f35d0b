#!/usr/bin/env bash
# The run command: installs what is missing, builds the release binary and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orvalo -j 2
build/release/orvalo train --help
