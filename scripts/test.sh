#!/usr/bin/env bash
# Sets everything up and runs every test in two passes: the normal build
# (build/), then the sanitizer build (build-asan/), where a memory error, a
# leak or undefined behaviour in a test or in a program that a test starts
# fails that test. "scripts/test.sh plain" or "scripts/test.sh asan" runs
# one pass. Each pass says how long its build and its tests took.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- plain asan
for pass; do
  case "$pass" in
    plain | asan) ;;
    *) echo "usage: scripts/test.sh [plain] [asan]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
for pass; do
  start=$SECONDS
  if [ "$pass" = plain ]; then
    scripts/build.sh
    dir=build
  else
    scripts/build.sh asan
    dir=build-asan
  fi
  built=$SECONDS
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
  echo "pass $pass: build $((built - start)) s, tests $((SECONDS - built)) s"
done
