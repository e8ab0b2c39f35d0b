#!/usr/bin/env bash
# Starts MariaDB on the data directory, socket and port of start-mariadb.sh: the first
# start (start-mariadb.sh calls it after creating the data directory) and, after that server
# has ended (stopped or killed), again with the same databases, users and rows, reached
# through the same connection string. Returns once it answers.
#   bash scripts/restart-mariadb.sh "$ORVALO_MARIADB_DIR" "$ORVALO_MARIADB_PORT"
# Stop it with scripts/stop-mariadb.sh "$ORVALO_MARIADB_DIR" as before.
set -euo pipefail

dir=${1:?usage: restart-mariadb.sh DIR PORT}
port=${2:?usage: restart-mariadb.sh DIR PORT}
if [ ! -d "$dir/data" ]; then
  echo "restart-mariadb.sh: $dir/data is no data directory of start-mariadb.sh" >&2
  exit 2
fi

# True while process $1 runs (a zombie, not yet reaped by its parent, has ended).
running() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

if [ -f "$dir/server.pid" ] && running "$(cat "$dir/server.pid")"; then
  echo "restart-mariadb.sh: the server of $dir still runs" >&2
  exit 2
fi
user_flag=()
if [ "$(id -u)" -eq 0 ]; then user_flag=(--user=root); fi

# A killed server leaves its socket and pid files behind; the new one replaces them.
rm -f "$dir/sock" "$dir/pid"
mariadbd --no-defaults "${user_flag[@]}" --datadir="$dir/data" --bind-address=127.0.0.1 \
  --port="$port" --socket="$dir/sock" --pid-file="$dir/pid" --log-error="$dir/err.log" \
  --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
  --innodb-buffer-pool-size=64M >/dev/null 2>&1 &
echo $! >"$dir/server.pid"

# Crash recovery after a kill may take a moment longer than a fresh start.
for _ in $(seq 1 300); do
  if mariadb-admin --no-defaults --socket="$dir/sock" -uroot ping >/dev/null 2>&1; then exit 0; fi
  running "$(cat "$dir/server.pid")" || break
  sleep 0.1
done
mariadb-admin --no-defaults --socket="$dir/sock" -uroot ping >/dev/null || {
  echo "restart-mariadb.sh: the server did not come up; $dir/err.log says:" >&2
  tail -n 20 "$dir/err.log" >&2
  exit 1
}
