#!/usr/bin/env bash
# Builds the fuzz targets with clang, every warning an error, into
# build-fuzz/ and runs each one from its seed corpus
# (fuzz/corpus/<target>/) for a while: 20 seconds by default,
# "scripts/fuzz.sh 900" for 15 minutes; targets named after the time run
# alone ("scripts/fuzz.sh 900 dates_fuzzer"). Four run side by side. Fails when a
# target finds a crash, a leak, undefined behaviour, a hang (an input that
# takes over 10 s) or an input that needs over 2 GB; the input that did it
# is kept in build-fuzz/fuzz-findings/ and the target's log is shown.
# Without clang++ the targets are skipped.
#
# New inputs the fuzzer finds go to build-fuzz/fuzz-runs/<target>/, never
# into the repository's corpus; add one there by hand when it earns its
# place (a crash that was fixed, say).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
parallel=${FUZZ_PARALLEL:-4}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed, the fuzz targets are skipped"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_FUZZ=ON -DKESTRUM_WERROR=ON \
  >/dev/null
ninja -C build-fuzz fuzz

runs=build-fuzz/fuzz-runs
findings=build-fuzz/fuzz-findings
mkdir -p "$runs" "$findings"

# Runs one target; its log goes to fuzz-runs/<target>.log.
run_one() {
  local target=$1 seconds=$2 runs=$3 findings=$4
  local corpus=$runs/$target
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
     "build-fuzz/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
       >"$runs/$target.log" 2>&1; then
    echo "fuzz: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$target.log" \
      | grep -o '[0-9]*$') runs, corpus $(ls "$corpus" | wc -l) inputs, no findings"
  else
    echo "fuzz: $target FAILED; its log:"
    tail -n 60 "$runs/$target.log"
    return 1
  fi
}
export -f run_one

targets=${*:-$(cd fuzz/corpus && ls)}
status=0
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$runs" "$findings" \
  || status=1
if [ "$status" -ne 0 ]; then
  echo "fuzz: findings are in $findings/"
fi
exit "$status"
