#!/usr/bin/env bash
# Checks that the folders of src/kestrum form one-way layers:
#   config < db, cert < run < startup
# A folder includes only from itself and the folders below it (db and cert
# are side by side and leave each other alone), config includes nothing
# outside platform, and each folder's CMake dependencies name exactly the
# kestrum libraries that its code includes. The pipeline's private header
# (run/pipeline_internal.h) is included only by the pipeline's own files and
# the tests of run; the run driver and everything above use pipeline.h.
# Prints every breach and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A below=(
  [config]=""
  [db]="config"
  [cert]="config"
  [run]="config db"
  [startup]="config db cert run"
)

status=0
breach() {
  echo "layers: $*" >&2
  status=1
}

contains() {  # contains "list" word
  local w
  for w in $1; do [ "$w" = "$2" ] && return 0; done
  return 1
}

for dir in "${!below[@]}"; do
  src=src/kestrum/$dir
  [ -d "$src" ] || { breach "$src is missing"; continue; }

  # Every include of another kestrum folder, with the file that makes it.
  used=""
  used_by_code=""
  while IFS=: read -r file _ target; do
    other=${target#kestrum/}
    other=${other%%/*}
    [ "$other" = "$dir" ] && continue
    if ! contains "${below[$dir]}" "$other"; then
      breach "$file includes \"$target\": $dir may include only from ${below[$dir]:-itself}"
      continue
    fi
    contains "$used" "$other" || used="$used $other"
    case "$file" in
      *_test.cpp | *_test.h) ;;
      *) contains "$used_by_code" "$other" || used_by_code="$used_by_code $other" ;;
    esac
  done < <(grep -rHnoE '^#include "kestrum/[a-z_]+/' "$src" --include='*.cpp' --include='*.h' |
           sed -E 's/#include "//; s/\/$//' || true)

  if [ "$dir" = config ]; then
    while IFS= read -r line; do
      breach "$line: config includes only from itself and platform"
    done < <(grep -rHnE '^#include "' "$src" --include='*.cpp' --include='*.h' |
             grep -vE '#include "(kestrum/config|platform)/' || true)
  fi

  # The kestrum libraries that the folder's CMakeLists.txt names.
  declared=$(tr '\n' ' ' < "$src/CMakeLists.txt" |
             grep -oE 'kestrum_module\([^)]*\)' | sed 's/^kestrum_module(//' | grep -oE '\bkestrum_[a-z]+' |
             grep -v "^kestrum_$dir\$" | sed 's/^kestrum_//' | sort -u | tr '\n' ' ' || true)
  for other in $used; do
    contains "$declared" "$other" || breach "$src/CMakeLists.txt: its code includes kestrum/$other but does not name kestrum_$other"
  done
  for other in $declared; do
    contains "${below[$dir]}" "$other" || breach "$src/CMakeLists.txt names kestrum_$other, which is not below $dir"
    contains "$used_by_code" "$other" || breach "$src/CMakeLists.txt names kestrum_$other, which its code does not include"
  done
done

while IFS=: read -r file _; do
  case "$file" in
    src/kestrum/run/pipeline*.cpp | src/kestrum/run/*_test.cpp | src/kestrum/run/*_test.h) ;;
    *) breach "$file includes \"kestrum/run/pipeline_internal.h\": only the pipeline's own files and its tests may" ;;
  esac
done < <(grep -rHn '^#include "kestrum/run/pipeline_internal.h"' src bench tests testserver fuzz \
           --include='*.cpp' --include='*.h' 2>/dev/null || true)

[ "$status" = 0 ] && echo "layers: src/kestrum includes only downwards"
exit "$status"
