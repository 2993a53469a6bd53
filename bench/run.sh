#!/usr/bin/env bash
# Builds an optimised tree (build/bench, Release) and runs the messaging benchmarks.
# Extra arguments go to the harness, e.g. --hook-runs 1000 --messages 1000.
# With hyperfine installed (scripts/install-deps.sh --bench) it also times
# `rook hook-check` against /bin/true; with valgrind installed it counts the
# instructions of both, a figure that does not depend on the machine's load.
#
#   bash bench/run.sh [HARNESS ARGS...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/help.sh
answer_help "$0" "$@"
build="build/bench"
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=ON
"$build/bench/rook_bench" "$@"

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
"$build/bench/rook_bench" --prepare-home "$home"
owned='{"session_id":"sess-07","hook_event_name":"PreToolUse","tool_name":"Bash"}'
stranger='{"session_id":"sess-none","hook_event_name":"PreToolUse","tool_name":"Bash"}'

if command -v hyperfine >/dev/null 2>&1; then
    echo
    echo "hyperfine: hook-check (session sess-07 owns an idle perch) vs /bin/true"
    TYX_HOME="$home" ROOK_SESSION_ID=sess-07 \
        hyperfine -N --warmup 50 --runs 500 --style basic \
        '/bin/true' "$build/rook hook-check"
fi

if command -v valgrind >/dev/null 2>&1; then
    count() {
        TYX_HOME="$home" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
            sed -n 's/.*Collected : *//p'
    }
    echo
    echo "instructions per run (callgrind)"
    printf '   %-40s %12s\n' "/bin/true" "$(count /bin/true </dev/null)"
    printf '   %-40s %12s\n' "hook-check, session owns p07 (idle)" \
        "$(count "$build/rook" hook-check <<<"$owned")"
    printf '   %-40s %12s\n' "hook-prompt, session owns p07 (idle)" \
        "$(count "$build/rook" hook-prompt <<<"$owned")"
    printf '   %-40s %12s\n' "hook-check, no perch, first call" \
        "$(count "$build/rook" hook-check <<<"$stranger")"
    printf '   %-40s %12s\n' "hook-check, no perch, later calls" \
        "$(count "$build/rook" hook-check <<<"$stranger")"

    # A send to a streaming listener, made the way a user makes one.
    TYX_HOME="$home" "$build/rook" setup send-target >/dev/null
    TYX_HOME="$home" "$build/rook" poll send-target >"$home/listener.out" 2>/dev/null &
    listener=$!
    for _ in $(seq 200); do
        TYX_HOME="$home" "$build/rook" send send-target bench <<<"ready" 2>/dev/null |
            grep -q '^Delivered' && break
        sleep 0.05
    done
    printf '   %-40s %12s\n' "send to a listening perch" \
        "$(count "$build/rook" send send-target bench <<<"hello")"
    # The same without the listener's note: the registry path.
    note="$home/rookery/send-target/.listener"
    mv "$note" "$note.away"
    printf '   %-40s %12s\n' "send, registry path (note removed)" \
        "$(count "$build/rook" send send-target bench <<<"hello")"
    mv "$note.away" "$note"
    kill "$listener"
    wait "$listener" 2>/dev/null || true
    printf '   %-40s %12s\n' "send spooled (nobody listens)" \
        "$(count "$build/rook" send send-target bench <<<"hello")"
fi
