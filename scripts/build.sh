#!/usr/bin/env bash
# Configures and builds into build/ with g++ (the program is build/kestrum).
# "scripts/build.sh asan" builds the sanitizer build into build-asan/
# instead, with clang: AddressSanitizer with leak detection and
# UndefinedBehaviorSanitizer (the CMake option KESTRUM_ASAN), clang's
# thread-safety analysis of the locks, and every warning an error
# (KESTRUM_WERROR). It is optimised less (-O1) and carries line tables only
# (-g1), which halves its build time; the sanitizers' stack traces still
# name file and line. "scripts/build.sh tsan" builds the thread-sanitizer
# build into build-tsan/ the same way, with ThreadSanitizer (the CMake
# option KESTRUM_TSAN) in place of the other sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") dir=build; cc=gcc; cxx=g++; options=() ;;
  asan | tsan)
    dir=build-$1
    cc=clang
    cxx=clang++
    # KESTRUM_ASAN or KESTRUM_TSAN
    options=(-DKESTRUM_${1^^}=ON -DKESTRUM_WERROR=ON
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
    ;;
  *) echo "usage: scripts/build.sh [asan|tsan]" >&2; exit 2 ;;
esac
# A build directory set up for the other compiler starts afresh: CMake keeps
# the compiler of its first configuration.
if [ -f "$dir/CMakeCache.txt" ]; then
  configured=gcc
  grep -q '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt" && configured=clang
  [ "$configured" = "$cc" ] || rm -rf "$dir"
fi
CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
ninja -C "$dir"
