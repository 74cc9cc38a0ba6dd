#!/usr/bin/env bash
# Sets everything up and runs every test: packages, build, ctest, then
# each fuzz target for 20 seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"
cd ..
scripts/fuzz.sh
