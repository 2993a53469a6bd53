#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   explore (default 60 s each)
#   scripts/fuzz.sh --ci [TARGET...]        the test suite's fixed run
#
# Exploring runs each target for SECONDS with a seed that changes from run
# to run, growing a working corpus per target under build/fuzz-corpus/
# (kept between runs, seeded from fuzz/corpus/). Whatever it finds is
# mended, and its input kept under fuzz/corpus/TARGET/.
#
# The --ci run gives one answer for one commit on any machine, however busy:
# it first replays every input kept in fuzz/corpus/ once (a time-out of
# 120 s, which no load reaches), then runs each target for a fixed number
# of inputs (ci_runs below) with a fixed seed, from the kept inputs alone,
# never for a time. The names of the inputs that run adds to its own
# corpus, build/fuzz-artifacts/TARGET/corpus/ (libFuzzer names them by
# their SHA-1), are sorted into build/fuzz-artifacts/TARGET/added.txt, and
# the summary prints their count and a digest of the list: two runs of one
# commit give the same, in any clone, on any file system. So the run takes
# nothing from where things lie:
#   - no words from the values the code compares (-use_cmp=0): among them
#     are addresses, and those move with the length of the clone's path
#     (compiled into the program) and of the run's arguments (the heap);
#   - the kept inputs are named in a list in sorted order
#     (-seed_inputs), not read from a directory in the order the file
#     system lists it.
# Exploring keeps the compared values' words: there they find inputs
# faster, and no answer is compared.
# A change to code a target runs changes the inputs the run reaches, so a
# commit may surface a new failing input: it is mended, never hidden by
# another seed or number of runs.
#
# A failed invariant, a crash, a leak or a sanitizer report stops that
# target; its input is saved under build/fuzz-artifacts/TARGET/ and the
# script exits 1 after running the others. Replay one with
#   build/fuzz/fuzz/fuzz_TARGET build/fuzz-artifacts/TARGET/crash-...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/help.sh
answer_help "$0" "$@"

all_targets=(frame records event_lines hook_input hook_block kept_lists records_copy wal_check repair)
# The --ci run's number of inputs per target (the kept ones count): what
# each ran in 19.3 CPU-seconds, two side by side on two cores (today's 20 s
# per target, less the replay's share), measured with `taskset -c 0,1`.
# Set by what a target costs, never to make a run pass.
declare -A ci_runs=(
    [frame]=270000
    [records]=54000
    [event_lines]=42000
    [hook_input]=200000
    [hook_block]=7100
    [kept_lists]=35000
    [records_copy]=67000
    [wal_check]=2500
    [repair]=290
)
ci_seed=1
# No input takes more than a fraction of this, however loaded the machine.
# Exploring uses it too: an input that took 1 s of CPU took 17 s of wall
# time on a machine with a load of 45, past a shorter limit.
ci_timeout=120

ci=0
if [[ "${1:-}" == "--ci" ]]; then
    ci=1
    shift
fi
seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    if [[ $ci -eq 1 ]]; then
        echo "error: the --ci run is fixed: it takes no SECONDS (see --help)" >&2
        exit 2
    fi
    seconds="$1"
    shift
fi
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    if [[ ! -d "fuzz/corpus/$t" || -z "${ci_runs[$t]:-}" ]]; then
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

# What every run of a target is given.
common=(-max_len=20000 -len_control=0 -rss_limit_mb=4096 -print_final_stats=1)

# Replays every kept input of one target once; exit status in
# $artifacts/replay-status.
replay_target() {
    local t="$1" artifacts="build/fuzz-artifacts/$1" status=0
    mkdir -p "$artifacts"
    rm -f "$artifacts/replay-status"
    # Given files, libFuzzer runs each once, whole, and stops at a failure.
    local inputs=()
    mapfile -t inputs < <(find "fuzz/corpus/$t" -maxdepth 1 -type f | LC_ALL=C sort)
    "$build/fuzz/fuzz_$t" -timeout="$ci_timeout" -rss_limit_mb=4096 -artifact_prefix="$artifacts/" \
        "${inputs[@]}" >"$artifacts/replay.log" 2>&1 || status=$?
    echo "$status" >"$artifacts/replay-status"
}

# Runs one target (for the set time, or the fixed number of inputs); exit
# status in $artifacts/status.
run_target() {
    local t="$1" artifacts="build/fuzz-artifacts/$1" corpus status=0
    mkdir -p "$artifacts"
    rm -f "$artifacts/status" "$artifacts/added.txt"
    if [[ $ci -eq 1 ]]; then
        # Paths relative to the clone, the same in every clone.
        corpus="$artifacts/corpus"
        rm -rf "$corpus"
        mkdir -p "$corpus"
        find "fuzz/corpus/$t" -maxdepth 1 -type f | LC_ALL=C sort | paste -sd, >"$artifacts/seeds.txt"
        # No reload of the corpus directory: it happens once a second and
        # would run inputs at times the machine's speed sets.
        "$build/fuzz/fuzz_$t" -seed="$ci_seed" -runs="${ci_runs[$t]}" -reload=0 -use_cmp=0 \
            -timeout="$ci_timeout" "${common[@]}" -artifact_prefix="$artifacts/" \
            -seed_inputs="@$artifacts/seeds.txt" "$corpus" >"$artifacts/last-run.log" 2>&1 || status=$?
        LC_ALL=C comm -13 <(ls -A "fuzz/corpus/$t" | LC_ALL=C sort) \
            <(ls -A "$corpus" | LC_ALL=C sort) >"$artifacts/added.txt"
    else
        # New inputs go to the first directory; the kept ones are read too.
        corpus="build/fuzz-corpus/$t"
        mkdir -p "$corpus"
        "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="$ci_timeout" "${common[@]}" \
            -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$t" \
            >"$artifacts/last-run.log" 2>&1 || status=$?
    fi
    echo "$status" >"$artifacts/status"
}

# Runs `$1 TARGET` for every target, up to one per core side by side (each
# is one process on one core).
each_target() {
    local step="$1" running=0 t
    for t in "${targets[@]}"; do
        if [[ $running -ge $(nproc) ]]; then
            wait -n || true
            running=$((running - 1))
        fi
        "$step" "$t" &
        running=$((running + 1))
    done
    wait
}

failed=()
summary=()
# Prints what a failed run of `$1` said and notes the failure.
report_failure() {
    local t="$1" what="$2" status="$3" log="$4"
    failed+=("$t ($what)")
    # A replay names each input as it starts: the last one named failed.
    [[ $what == replay ]] && { grep '^Running: ' "$log" | tail -1 >&2 || true; }
    grep -E "INVARIANT FAILED|ERROR:|SUMMARY:|Test unit written" "$log" >&2 || tail -20 "$log" >&2
    summary+=("$(printf '%-12s %s FAILED (exit %d), log %s' "$t" "$what" "$status" "$log")")
}

if [[ $ci -eq 1 ]]; then
    echo "== replaying the kept inputs of fuzz/corpus/"
    each_target replay_target
    for t in "${targets[@]}"; do
        artifacts="build/fuzz-artifacts/$t"
        status="$(cat "$artifacts/replay-status" 2>/dev/null || echo 1)"
        if [[ $status -ne 0 ]]; then
            report_failure "$t" replay "$status" "$artifacts/replay.log"
        fi
    done
    echo "== fixed runs (seed $ci_seed, a set number of inputs per target)"
else
    echo "== exploring, ${seconds}s per target"
fi
each_target run_target

for t in "${targets[@]}"; do
    artifacts="build/fuzz-artifacts/$t"
    log="$artifacts/last-run.log"
    status="$(cat "$artifacts/status" 2>/dev/null || echo 1)"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [[ $status -ne 0 ]]; then
        report_failure "$t" run "$status" "$log"
    elif [[ $ci -eq 1 ]]; then
        added="$(wc -l <"$artifacts/added.txt")"
        list="$(sha1sum "$artifacts/added.txt" | cut -c1-12)"
        summary+=("$(printf '%-12s %10s runs  %7s exec/s  %5d added (list %s)  ok' "$t" \
            "${runs:-?}" "${speed:-?}" "$added" "$list")")
    else
        summary+=("$(printf '%-12s %10s runs  %7s exec/s  ok' "$t" "${runs:-?}" "${speed:-?}")")
    fi
done

if [[ $ci -eq 1 ]]; then
    echo "== fuzz summary (kept inputs replayed; then seed $ci_seed, fixed runs)"
else
    echo "== fuzz summary (${seconds}s each)"
fi
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz targets failed: ${failed[*]}" >&2
    exit 1
fi
