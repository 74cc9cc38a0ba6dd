#!/usr/bin/env bash
# Sets everything up and runs every test in four passes: the normal build
# (build/, compiled with g++), after the check that the libraries of src
# include only downwards and that only platform calls the operating system
# (scripts/check_layers.sh) and that check's own test on trees of its own
# (scripts/check_layers_test.sh); the sanitizer build
# (build-asan/), compiled with clang, where a compiler warning (the
# thread-safety analysis included) fails the build and a memory error, a
# leak or undefined behaviour in a test or in a program that a test starts
# fails that test; the thread-sanitizer build (build-tsan/), compiled with
# clang the same way, where a data race, a lock-order inversion or a thread
# leak in a test or in a program that a test starts fails that test; then
# each fuzz target for 20 seconds (scripts/fuzz.sh). "scripts/test.sh
# plain", "asan", "tsan" or "fuzz" runs the passes named. Each pass runs
# even when one before failed, and says how it ended and how long it took;
# the status is 0 only when every pass succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- plain asan tsan fuzz
for pass; do
  case "$pass" in
    plain | asan | tsan | fuzz) ;;
    *) echo "usage: scripts/test.sh [plain] [asan] [tsan] [fuzz]" >&2; exit 2 ;;
  esac
done

scripts/deps.sh
status=0
for pass; do
  start=$SECONDS
  if [ "$pass" = fuzz ]; then
    result=passed
    scripts/fuzz.sh || { result=failed; status=1; }
    echo "pass fuzz: $result; $((SECONDS - start)) s"
    continue
  fi
  if [ "$pass" = plain ]; then
    dir=build
    build=()
    # The layer check and its test need no build; a breach or a failed
    # test fails the pass but the tests still run, so that one run shows
    # everything.
    layers=passed
    scripts/check_layers.sh || { layers=failed; status=1; }
    scripts/check_layers_test.sh || { layers=failed; status=1; }
  else
    dir=build-$pass
    build=("$pass")
  fi
  if ! scripts/build.sh "${build[@]}"; then
    echo "pass $pass: build failed after $((SECONDS - start)) s"
    status=1
    continue
  fi
  built=$SECONDS
  result=passed
  if ! (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$(nproc)"); then
    result=failed
    status=1
  fi
  [ "$pass" = plain ] && [ "$layers" = failed ] && result="$result, layer check failed"
  echo "pass $pass: tests $result; build $((built - start)) s, tests $((SECONDS - built)) s"
done
exit "$status"
