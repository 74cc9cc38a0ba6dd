#!/usr/bin/env bash
# Sets everything up, starts the stand-in data server and certificate service
# on loopback and runs a whole Kestrum download against them (stage
# "development", API_GATEWAY_URL and CERT_RESOLVE_URL pointing at them,
# SSL_CERT_FILE at the demo's own CA) into an SQLite file in a fresh working
# directory; then says where the database, the log and the report are, and
# stops the stand-ins.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/deps.sh
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/kestrum-demo-XXXXXX)
server=""
certservice=""
trap 'kill $server $certservice 2>/dev/null || true; wait $server $certservice 2>/dev/null || true' EXIT

# Waits until the testserver writing to the port file $1 (process $2) has
# printed its port, and prints it.
await_port() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  local p
  p=$(head -n 1 "$1" 2>/dev/null || true)
  if [ -z "$p" ]; then
    echo "testserver did not start; see $work" >&2
    exit 1
  fi
  echo "$p"
}

# One account name runs past the 255-byte string limit, to show the warning
# that a cut text gives; the rest of the data loads cleanly.
portfile="$work/testserver.port"
build/testserver/testserver --prefix /v0/kestrum --records 300 --long-names 1 >"$portfile" 2>"$work/testserver.log" &
server=$!
port=$(await_port "$portfile" "$server")

# A CA of the demo's own: it signs the certificate service's server
# certificate and the client certificates the service issues.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=Kestrum Demo CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/certsvc.key" -out "$work/certsvc.csr" 2>/dev/null
openssl x509 -req -in "$work/certsvc.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 30 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost') -out "$work/certsvc.pem" 2>/dev/null
certportfile="$work/certservice.port"
build/testserver/testserver --tls-cert "$work/certsvc.pem" --tls-key "$work/certsvc.key" \
  --cert-ca-cert "$work/ca.pem" --cert-ca-key "$work/ca.key" >"$certportfile" 2>"$work/certservice.log" &
certservice=$!
certport=$(await_port "$certportfile" "$certservice")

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

echo "testserver on 127.0.0.1:$port, certificate service on 127.0.0.1:$certport; working directory $work"
status=0
(cd "$work" &&
  API_GATEWAY_URL="http://127.0.0.1:$port/v0/kestrum" \
  CERT_RESOLVE_URL="https://127.0.0.1:$certport/public-api/certs/resolve" \
  SSL_CERT_FILE="$work/ca.pem" \
  "$repo/build/kestrum") || status=$?

echo
echo "exit status: $status"
echo "database:    $work/demo.db"
for f in "$work"/kestrum-*.log; do [ -e "$f" ] && echo "log:         $f"; done
for f in "$work"/kestrum-report-*.txt; do [ -e "$f" ] && echo "report:      $f"; done
echo "certificate: $work/ssl/active"
exit "$status"
