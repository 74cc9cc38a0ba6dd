#!/usr/bin/env bash
# Sets everything up, starts the stand-in data server on loopback and runs
# Kestrum against it (stage "development", API_GATEWAY_URL pointing at it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/kestrum-demo-XXXXXX)
portfile="$work/testserver.port"
build/testserver/testserver --prefix /v0/kestrum >"$portfile" 2>"$work/testserver.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$portfile" ] && break
  sleep 0.1
done
port=$(head -n 1 "$portfile")

cat >"$work/kestrum.cfg" <<CFG
[kestrum]
stage = development
customer-code = DM0001
connector = demo
[database]
type = sqlite3
database = demo
CFG

echo "testserver on 127.0.0.1:$port; working directory $work"
cd "$work"
API_GATEWAY_URL="http://127.0.0.1:$port/v0/kestrum" "$OLDPWD/build/kestrum" --list-versions
