#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once plain and once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and builds the optimised (Release, -O3) tree. Warnings are errors here, and
# only here: a user's own build never fails on a warning.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== plain build"
bash scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOK_WERROR=ON
ctest --test-dir build/plain --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
bash scripts/build.sh build/sanitize -DCMAKE_BUILD_TYPE=Debug -DROOK_SANITIZE=ON -DROOK_WERROR=ON
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== optimised build (Release, -O3): the program and the benchmarks, built only"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DROOK_WERROR=ON -DROOK_BUILD_TESTS=OFF

# After the suites: the fuzz targets, each for a short while on the inputs
# kept in fuzz/corpus/ (a failed invariant fails the run).
echo "== fuzz targets (libFuzzer, kept inputs)"
bash scripts/fuzz.sh --ci 20
