#!/usr/bin/env bash
# Sets everything up, starts the stand-in data server and certificate service
# on loopback and runs Kestrum against them (stage "development",
# API_GATEWAY_URL and CERT_RESOLVE_URL pointing at them, SSL_CERT_FILE at the
# demo's own CA).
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
trap 'kill "$server" "$certservice" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$certportfile" ] && break
  sleep 0.1
done
certport=$(head -n 1 "$certportfile")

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
API_GATEWAY_URL="http://127.0.0.1:$port/v0/kestrum" \
CERT_RESOLVE_URL="https://127.0.0.1:$certport/public-api/certs/resolve" \
SSL_CERT_FILE="$work/ca.pem" \
  "$OLDPWD/build/kestrum" --list-versions
