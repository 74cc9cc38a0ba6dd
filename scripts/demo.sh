#!/usr/bin/env bash
# Sets everything up and runs Kestrum.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
build/kestrum --help
