#!/usr/bin/env bash
# Sets everything up, starts the stand-in data server on loopback and runs a
# whole Kestrum download against it (stage "development", API_GATEWAY_URL
# pointing at it, CERT_RESOLVE_URL at its advisory role) into an SQLite file
# in a fresh working directory; then says where the database, the log and
# the report are, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/deps.sh
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/kestrum-demo-XXXXXX)
portfile="$work/testserver.port"
build/testserver/testserver --prefix /v0/kestrum --records 300 >"$portfile" 2>"$work/testserver.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$portfile" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/testserver.log" >&2; exit 1; }
  sleep 0.1
done
port=$(head -n 1 "$portfile")
if [ -z "$port" ]; then
  echo "testserver did not start" >&2
  exit 1
fi

# The generated records date from 2024 on: no end bound, pages of 100 rows.
cat >"$work/kestrum.cfg" <<CFG
[kestrum]
stage = development
customer-code = DM0001
connector = demo
start = 2024-01-01
end =
pagesize = 100
report-file = kestrum-report-{date}.txt
[database]
type = sqlite3
database = demo
CFG

echo "testserver on 127.0.0.1:$port; working directory $work"
status=0
# The stand-in also answers the client version check, so nothing leaves
# this machine.
(cd "$work" && API_GATEWAY_URL="http://127.0.0.1:$port/v0/kestrum" \
  CERT_RESOLVE_URL="http://127.0.0.1:$port/public-api/certs/resolve" "$repo/build/kestrum") || status=$?

echo
echo "exit status: $status"
echo "database:    $work/demo.db"
for f in "$work"/kestrum-*.log; do [ -e "$f" ] && echo "log:         $f"; done
for f in "$work"/kestrum-report-*.txt; do [ -e "$f" ] && echo "report:      $f"; done
exit "$status"
