#!/usr/bin/env bash
# Tests scripts/check_layers.sh on small trees of its own: each has the
# library folders of src, with no dependencies but the test support that
# run's tests take, and no code but what a case puts there.
# - With the files of scripts/layers_fixtures in a library (its subfolders
#   as subfolders of the library, and forms.hpp under every ending of C++
#   source and header as well), the check fails and its include and
#   raw-call scans name exactly the lines that end in "// breach".
# - With the fixtures that have no such line, the check passes.
# - A step that cannot do its work fails the check, with its own message:
#   a dying raw-call scan, includes that cannot be read, a folder the
#   include scan needs, a folder of test code, a library's CMake file.
# Prints what differs and fails when anything does.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=scripts/layers_fixtures
library=src/kestrum/run
messages=()
# The library folders of src.
library_list=$(grep -rl --include=CMakeLists.txt 'kestrum_module(' src | sed 's|/CMakeLists\.txt$||')
readarray -t libraries <<< "$library_list"
# The fixtures, named from $fixtures.
fixture_list=$(cd "$fixtures" && find . -type f -printf '%P\n' | sort)
breach_files=()
clean_files=()
while IFS= read -r file; do
  if grep -q '// breach$' "$fixtures/$file"; then breach_files+=("$file"); else clean_files+=("$file"); fi
done <<< "$fixture_list"
# The endings under which forms.hpp goes in again.
forms="h cpp cc cxx hh hxx inc ipp tpp"

status=0
fail() {
  echo "check_layers_test: $*" >&2
  status=1
}

# Makes a tree in $work/$1 with the check and the library folders of src;
# the fixtures named after it go into one library, whose tests may include
# testing. A header of the layer above that library, one of testing and the
# pipeline's private header are there for the fixtures' includes to find.
make_tree() {
  local tree=$work/$1 dir file form
  shift
  mkdir -p "$tree/scripts" "$tree/bench" "$tree/tests" "$tree/testserver" "$tree/fuzz"
  cp scripts/check_layers.sh "$tree/scripts/"
  for dir in "${libraries[@]}"; do
    mkdir -p "$tree/$dir"
    echo "kestrum_module(${dir//\//_})" > "$tree/$dir/CMakeLists.txt"
  done
  echo "kestrum_module(${library//\//_} TEST_DEPS testing)" > "$tree/$library/CMakeLists.txt"
  : > "$tree/src/kestrum/startup/startup.h"
  : > "$tree/src/testing/fixture.h"
  : > "$tree/$library/pipeline_internal.h"
  for file; do
    mkdir -p "$tree/$library/$(dirname "$file")"
    cp "$fixtures/$file" "$tree/$library/$file"
    if [ "$file" = forms.hpp ]; then
      for form in $forms; do cp "$fixtures/$file" "$tree/$library/forms.$form"; done
    fi
  done
}

# Runs the check of tree $1: its status goes into checked, its output into
# $work/$1.out and $work/$1.err.
check() {
  checked=0
  "$work/$1/scripts/check_layers.sh" > "$work/$1.out" 2> "$work/$1.err" || checked=$?
}

make_tree all "${breach_files[@]}" "${clean_files[@]}"
check all
[ "$checked" = 1 ] || fail "the fixtures with breaches: status $checked, not 1"
expected=$(cd "$work/all" && grep -rn '// breach$' src | cut -d: -f1,2 | sort)
found=$(sed -nE 's/^layers: ([^:]+:[0-9]+): (raw call|includes) .*/\1/p' "$work/all.err" | sort)
missed=$(comm -23 <(echo "$expected") <(echo "$found"))
wrong=$(comm -13 <(echo "$expected") <(echo "$found"))
other=$(grep -vE '^layers: [^:]+:[0-9]+: (raw call|includes) ' "$work/all.err" || [ $? = 1 ])
[ -z "$missed" ] || fail "not flagged:"$'\n'"$missed"
[ -z "$wrong" ] || fail "flagged, but no breach:"$'\n'"$wrong"
[ -z "$other" ] || fail "unexpected output:"$'\n'"$other"

make_tree clean "${clean_files[@]}"
check clean
[ "$checked" = 0 ] || fail "the fixtures without breaches: status $checked: $(cat "$work/clean.err")"
grep -q '^layers: every library' "$work/clean.out" || fail "the fixtures without breaches: no success line"

# What each step that cannot do its work meets in an otherwise clean tree,
# and the breach that must say so: all in one tree, as each run of the check
# costs a few hundred processes.
make_tree broken "${clean_files[@]}"
while IFS='|' read -r breakage message; do
  (cd "$work/broken" && eval "$breakage")
  messages+=("$message")
done <<'CASES'
ln -s vanished.cpp src/kestrum/gone.cpp|the raw-call scan failed
ln -s vanished.h src/kestrum/run/gone.h|could not read the includes of src/kestrum/run
rmdir fuzz|could not scan for includes of kestrum/run/pipeline_internal.h
rmdir bench|could not list the test code of src/testing, bench, tests, testserver and fuzz
rm src/useragent/CMakeLists.txt|could not read DEPS in src/useragent/CMakeLists.txt
CASES
check broken
[ "$checked" != 0 ] || fail "a tree whose steps cannot do their work: status 0"
if grep -q '^layers: every library' "$work/broken.out"; then fail "a tree whose steps cannot do their work: success line"; fi
for message in "${messages[@]}"; do
  grep -qF "layers: $message" "$work/broken.err" || fail "no \"$message\" in: $(cat "$work/broken.err")"
done

[ "$status" = 0 ] && echo "check_layers_test: passed"
exit "$status"
