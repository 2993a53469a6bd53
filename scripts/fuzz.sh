#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a
# bounded time:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]        explore (default 60 s each)
#   scripts/fuzz.sh --ci [SECONDS] [TARGET...]   the test suite's short run
#
# Exploring grows a working corpus per target under build/fuzz-corpus/ (kept
# between runs, seeded from fuzz/corpus/). The --ci run starts every time
# from the inputs kept in fuzz/corpus/ alone, with a fixed seed (default
# 20 s each). A failed invariant, a crash, a leak or a sanitizer report
# stops that target; its input is saved under build/fuzz-artifacts/TARGET/
# and the script exits 1 after running the others. Replay one with
#   build/fuzz/fuzz/fuzz_TARGET build/fuzz-artifacts/TARGET/crash-...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/help.sh
answer_help "$0" "$@"

ci=0
if [[ "${1:-}" == "--ci" ]]; then
    ci=1
    shift
fi
seconds=60
[[ $ci -eq 1 ]] && seconds=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi
all_targets=(frame records event_lines hook_input hook_block kept_lists records_copy wal_check repair)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    if [[ ! -d "fuzz/corpus/$t" ]]; then
        echo "error: unknown fuzz target '$t' (known: ${all_targets[*]})" >&2
        exit 2
    fi
done

build=build/fuzz
echo "== building fuzz targets (clang, libFuzzer, ASan + UBSan)"
# Line tables are all a report needs (function, file and line of every frame).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" -DROOK_FUZZ=ON -DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=OFF -DROOK_UNITY=ON >/dev/null
mkdir -p build/fuzz-artifacts
# Only the fuzz targets asked for (and the library they link), not the program.
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >build/fuzz-artifacts/build.log 2>&1; then
    tail -40 build/fuzz-artifacts/build.log >&2
    exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target for the set time; its exit status in $artifacts/status.
run_target() {
    local t="$1" artifacts="build/fuzz-artifacts/$1" corpus extra status=0
    mkdir -p "$artifacts"
    rm -f "$artifacts/status"
    if [[ $ci -eq 1 ]]; then
        corpus="$(mktemp -d)"
        cp -r "fuzz/corpus/$t/." "$corpus/"
        extra=(-seed=1 "$corpus")
    else
        # New inputs go to the first directory; the kept ones are read too.
        corpus="build/fuzz-corpus/$t"
        mkdir -p "$corpus"
        extra=("$corpus" "fuzz/corpus/$t")
    fi
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=20000 -len_control=0 -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "${extra[@]}" >"$artifacts/last-run.log" 2>&1 || status=$?
    [[ $ci -eq 1 ]] && rm -rf "$corpus"
    echo "$status" >"$artifacts/status"
}

# Each target runs on one core for its set time, so up to one per core run
# side by side.
running=0
for t in "${targets[@]}"; do
    if [[ $running -ge $(nproc) ]]; then
        wait -n || true
        running=$((running - 1))
    fi
    echo "== fuzz_$t for ${seconds}s"
    run_target "$t" &
    running=$((running + 1))
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
    artifacts="build/fuzz-artifacts/$t"
    log="$artifacts/last-run.log"
    status="$(cat "$artifacts/status" 2>/dev/null || echo 1)"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [[ $status -ne 0 ]]; then
        failed+=("$t")
        grep -E "INVARIANT FAILED|ERROR:|SUMMARY:|Test unit written" "$log" >&2 || tail -20 "$log" >&2
        summary+=("$(printf '%-12s FAILED (exit %d), log %s' "$t" "$status" "$log")")
    else
        summary+=("$(printf '%-12s %10s runs  %7s exec/s  ok' "$t" "${runs:-?}" "${speed:-?}")")
    fi
done

echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz targets failed: ${failed[*]}" >&2
    exit 1
fi
