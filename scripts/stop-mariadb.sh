#!/usr/bin/env bash
# Stops a server started by start-mariadb.sh and removes its data directory.
set -u
dir=${1:?usage: stop-mariadb.sh DIR}
if [ -f "$dir/server.pid" ]; then
  pid=$(cat "$dir/server.pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
fi
case "$dir" in /tmp/orvalo-mariadb.*) rm -rf "$dir" ;; esac
