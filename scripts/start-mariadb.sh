#!/usr/bin/env bash
# Starts a throwaway MariaDB server on loopback for the tests, with its own data directory
# under /tmp and its own socket. Prints shell assignments for the caller to eval:
#   ORVALO_MARIADB_DIR, ORVALO_TEST_DSN (user:password@tcp(127.0.0.1:PORT)/orvalo_test).
# Stop it with scripts/stop-mariadb.sh "$ORVALO_MARIADB_DIR".
set -euo pipefail

dir=$(mktemp -d /tmp/orvalo-mariadb.XXXXXX)
port=${ORVALO_MARIADB_PORT:-$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')}
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
user_flag=()
if [ "$(id -u)" -eq 0 ]; then user_flag=(--user=root); fi

mariadb-install-db --no-defaults "${user_flag[@]}" --datadir="$dir/data" \
  --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve --force \
  >"$dir/install.log" 2>&1 || {
  echo "start-mariadb.sh: mariadb-install-db failed:" >&2
  cat "$dir/install.log" >&2
  exit 1
}
# The server itself is started (and waited for) the way a restart starts it again.
bash "$(dirname "$0")/restart-mariadb.sh" "$dir" "$port" >&2

mariadb --no-defaults --socket="$dir/sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS orvalo_test CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS 'u'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON orvalo_test.* TO 'u'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL

echo "ORVALO_MARIADB_DIR=$dir"
echo "ORVALO_MARIADB_PORT=$port"
echo "ORVALO_MARIADB_SOCKET=$dir/sock"
echo "export ORVALO_TEST_DSN='u:$password@tcp(127.0.0.1:$port)/orvalo_test?charset=utf8mb4&parseTime=True&loc=Local'"
echo "export ORVALO_MARIADB_DIR ORVALO_MARIADB_PORT ORVALO_MARIADB_SOCKET"
