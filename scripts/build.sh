#!/usr/bin/env bash
# Configures and builds one build tree with CMake and Ninja.
#
#   bash scripts/build.sh                      the program alone, optimised:
#                                              build/plain/rook
#   bash scripts/build.sh DIR [CMAKE ARGS...]  the tree DIR, configured with
#                                              the CMake arguments given
#                                              (-DCMAKE_BUILD_TYPE=...,
#                                              -DROOK_...=ON|OFF)
#
# The Debian packages it needs come from scripts/install-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
if (($# == 0)); then
    set -- "$root/build/plain" -DCMAKE_BUILD_TYPE=Release -DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=OFF
fi
dir="$1"; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
