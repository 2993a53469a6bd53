#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# once plain, on the optimised (Release, -O3) tree that also builds the
# benchmarks, so the program a user installs is the one tested, and once
# under AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz
# targets' fixed run (scripts/fuzz.sh --ci): every input kept in fuzz/corpus/
# replayed, then each target for a set number of inputs from a fixed seed,
# which gives one answer for one commit on any machine, however busy.
# Warnings are errors here, and only here: a user's own build never fails on
# a warning.
#
# Every tree compiles the tests, and all but the optimised one the library,
# as a unity build (ROOK_UNITY: in batches of sources), for about half the
# CPU time of a fresh tree. The optimised tree compiles the library one file
# at a time (ROOK_UNITY_LIBRARY=OFF), as `scripts/build.sh` with no argument
# and the demo compile the program: a warning GCC finds only there (at -O3,
# in a single file) fails this run too. That costs the difference between
# the library compiled one file at a time and in batches, not a whole tree
# of the program besides. The suites run one process of the test binary per core (a
# group of one suite's tests): more at once starves
# the tests that wait on timers of their child processes and makes them
# fail by chance.
# Each phase reports its wall time and the CPU time (user + system) of
# everything it ran, which the machine's load does not change.
#
#   bash scripts/test.sh    (build/release, build/sanitize, build/fuzz)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/help.sh
answer_help "$0" "$@"
(($# == 0)) || refuse_argument "$0" "$1"
bash scripts/install-deps.sh

jobs="$(nproc)"
test_jobs="$jobs"
# The tests of a suite run in groups of up to this many per process of the
# test binary (a ctest entry a group, named after its suite; its output
# names the test that failed): under the sanitizers a start of the binary
# costs about a third of a CPU-second, most of a short test's cost.
test_batch=8
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cpu_file="$(mktemp)"
summary=()
phase_name=""
# CPU seconds (user + system) of every finished child of this shell, as
# `times` wrote them to $cpu_file (run in this shell, not in a subshell,
# whose children are its own).
children_cpu() {
    tail -1 "$cpu_file" | awk '{
        total = 0
        for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
        printf "%.1f", total
    }'
}
phase_end() {
    [[ -z "$phase_name" ]] && return 0
    local wall cpu
    wall="$(awk -v a="$phase_wall" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
    times >"$cpu_file"
    cpu="$(awk -v a="$phase_cpu" -v b="$(children_cpu)" 'BEGIN { printf "%.1f", b - a }')"
    summary+=("$(printf '%-40s %8s s wall %9s s CPU' "$phase_name" "$wall" "$cpu")")
    phase_name=""
}
phase() {
    phase_end
    phase_name="$1"
    phase_wall="$EPOCHREALTIME"
    times >"$cpu_file"
    phase_cpu="$(children_cpu)"
    echo "== $1"
}

# The table of phases is printed however the run ends, a failed one too
# (its phase is the last row).
finish() {
    local status=$?
    phase_end
    echo "== time per phase"
    printf '%s\n' "${summary[@]}"
    rm -f "$cpu_file"
    return "$status"
}
trap finish EXIT

phase "optimised build (Release, -O3): program, tests, benchmarks"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DROOK_WERROR=ON -DROOK_UNITY=ON \
    -DROOK_UNITY_LIBRARY=OFF -DROOK_TEST_BATCH="$test_batch"
phase "plain suite (optimised build)"
ctest --test-dir build/release --output-on-failure -j "$test_jobs"

# Line tables (-g1) are all a sanitizer's report needs (function, file and
# line of every frame); full debug information made the tree a fifth dearer.
phase "sanitizer build (ASan + UBSan)"
bash scripts/build.sh build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DROOK_SANITIZE=ON -DROOK_WERROR=ON -DROOK_UNITY=ON -DROOK_BUILD_BENCH=OFF -DROOK_TEST_BATCH="$test_batch"
phase "sanitizer suite"
ctest --test-dir build/sanitize --output-on-failure -j "$test_jobs"

# After the suites: the fuzz targets on the inputs kept in fuzz/corpus/,
# then for a set number of inputs each (a failed invariant fails the run).
phase "fuzz targets (libFuzzer, kept inputs, fixed runs)"
bash scripts/fuzz.sh --ci
