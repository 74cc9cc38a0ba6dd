#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Skips apt entirely when every package is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libzstd-dev
  libhowardhinnant-date-dev tzdata nlohmann-json3-dev
  libsqlite3-dev sqlite3 libmariadb-dev mariadb-server mariadb-client
  unixodbc unixodbc-dev libsqliteodbc tdsodbc
  libcpp-httplib-dev libbrotli-dev libutf8proc-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Services must not start on install: the tests start their own servers.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
