#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/kestrum).
# "scripts/build.sh asan" builds the sanitizer build into build-asan/
# instead: AddressSanitizer with leak detection and UndefinedBehaviorSanitizer
# (the CMake option KESTRUM_ASAN). It is optimised less (-O1) and carries
# line tables only (-g1), which halves its build time; the sanitizers' stack
# traces still name file and line.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") dir=build; options=() ;;
  asan)
    dir=build-asan
    options=(-DKESTRUM_ASAN=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
    ;;
  *) echo "usage: scripts/build.sh [asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
ninja -C "$dir"
