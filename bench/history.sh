#!/usr/bin/env bash
# Disk and hook cost against traffic and history, in home trees made by the
# program's own commands (`setup`, `send`, a Self's `poll --live` firing
# reminders):
#
# 1. disk: MESSAGES tiny messages sent to PERCHES perches that nobody listens
#    to (the hooks-only way of working): the spools' main files and WAL files;
# 2. `hook-check` with one message waiting, against the perch's history of
#    delivered rows (HISTORIES): instructions (callgrind) and the median time
#    of RUNS runs, with /bin/true timed in the same loop.
#
# Usage: bash bench/history.sh [ROOK]   (default build/release/rook)
# Environment: MESSAGES (100000; 0 skips part 1), PERCHES (500), JOBS (4),
# HISTORIES ("0 100000 1000000"), RUNS (50), MADE_MAX (100000): a history
# longer than MADE_MAX is the MADE_MAX delivered rows the program made,
# copied by SQL until it is long enough (a Self's listener rewrites its
# pulse file after every batch of 512 reminders, so a million reminders
# would take hours).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
rook="$(realpath "${1:-$root/build/release/rook}")"
messages="${MESSAGES:-100000}"
perches="${PERCHES:-500}"
jobs="${JOBS:-4}"
histories="${HISTORIES:-0 100000 1000000}"
runs="${RUNS:-50}"
made_max="${MADE_MAX:-100000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "rook: $rook"
echo "machine: $(nproc) CPUs; load average at the start: $(load)"

# 1. Disk used by messages that wait for the hooks.
if [ "$messages" -gt 0 ]; then
    export TYX_HOME="$work/disk"
    start=$(date +%s)
    seq 0 $((messages - 1)) | xargs -P "$jobs" -n 250 sh -c '
        rook=$1; perches=$2; shift 2
        for i; do printf "m%s" "$i" | "$rook" send "p$((i % perches))" bench >/dev/null; done
    ' sh "$rook" "$perches"
    secs=$(($(date +%s) - start))
    main=$(find "$TYX_HOME/rookery" -name spool.db -printf '%s\n' | awk '{s+=$1} END {print s}')
    wal=$(find "$TYX_HOME/rookery" -name spool.db-wal -printf '%s\n' | awk '{s+=$1} END {print s}')
    largest_wal=$(find "$TYX_HOME/rookery" -name spool.db-wal -printf '%s\n' | sort -n | tail -1)
    total=$(du -sb "$TYX_HOME" | cut -f1)
    waiting=$(python3 - "$TYX_HOME/rookery" <<'EOF'
import pathlib, sqlite3, sys
n = 0
for db in pathlib.Path(sys.argv[1]).glob("*/spool.db"):
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    n += c.execute("SELECT COUNT(*) FROM messages WHERE delivered = 0").fetchone()[0]
    c.close()
print(n)
EOF
    )
    echo
    echo "disk: $messages messages to $perches perches, no listener ($secs s with $jobs senders)"
    printf '   %-32s %14s bytes\n' "main files (spool.db)" "$main" "WAL files (spool.db-wal)" "$wal" \
        "largest WAL" "$largest_wal" "home tree (du)" "$total"
    echo "   waiting rows found: $waiting; load average after: $(load)"
fi

# 2. hook-check with one message waiting, against the delivered history.
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : *//p'
}
echo
echo "hook-check with one message waiting, against delivered history"
printf '   %12s %14s %14s %12s %8s\n' "delivered" "instructions" "hook median" "true median" "ratio"
for n in $histories; do
    export TYX_HOME="$work/h$n"
    ROOK_SESSION_ID=sess-h "$rook" setup hist >/dev/null
    # n reminders already due, in rounds: the Self's listener fires them
    # into its own spool, prints each and marks it delivered. (It rewrites
    # the pulse file after every batch, so one file of a million entries
    # would take hours.)
    mkdir -p "$TYX_HOME/pulses"
    made=$((n < made_max ? n : made_max))
    left=$made
    while [ "$left" -gt 0 ]; do
        round=$((left < 20000 ? left : 20000))
        python3 - "$TYX_HOME/pulses/hist.json" "$round" <<'EOF2'
import json, sys, time
due = int(time.time()) - 60
with open(sys.argv[1], "w") as f:
    json.dump([{"epoch": due, "message": f"r{i}"} for i in range(int(sys.argv[2]))], f)
EOF2
        "$rook" poll hist listen --live >"$work/fired" 2>/dev/null &
        listener=$!
        while [ "$(wc -l <"$work/fired")" -lt "$round" ]; do sleep 0.2; done
        kill "$listener"
        wait "$listener" 2>/dev/null || true
        left=$((left - round))
    done
    if [ "$n" -gt "$made" ]; then
        # The rest: copies of the delivered rows the program made.
        python3 - "$TYX_HOME/rookery/hist/spool.db" "$n" <<'EOF2'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
want = int(sys.argv[2])
while True:
    have = c.execute("SELECT COUNT(*) FROM messages WHERE delivered = 1").fetchone()[0]
    if have >= want:
        break
    c.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
              "SELECT from_id, body, created_at, 0, 1, 0 FROM messages WHERE delivered = 1 "
              "LIMIT ?", (want - have,))
    c.commit()
c.close()
EOF2
    fi
    input='{"session_id":"sess-h","hook_event_name":"PreToolUse","tool_name":"Bash"}'
    printf 'hello' | "$rook" send hist bench >/dev/null
    instr=$(count "$rook" hook-check <<<"$input")
    times=$(python3 - "$rook" "$input" "$runs" <<'EOF'
import statistics, subprocess, sys, time
rook, hook_input, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
hook, true = [], []
for _ in range(runs):
    subprocess.run([rook, "send", "hist", "bench"], input=b"hello", capture_output=True)
    t = time.perf_counter()
    out = subprocess.run([rook, "hook-check"], input=hook_input.encode(), capture_output=True)
    hook.append(time.perf_counter() - t)
    assert b"rook_messages" in out.stdout, out
    t = time.perf_counter()
    subprocess.run(["/bin/true"])
    true.append(time.perf_counter() - t)
h, t = statistics.median(hook) * 1000, statistics.median(true) * 1000
print(f"{h:.2f}ms {t:.2f}ms {h / t:.2f}x")
EOF
)
    read -r hmed tmed ratio <<<"$times"
    printf '   %12s %14s %14s %12s %8s\n' "$n" "$instr" "$hmed" "$tmed" "$ratio"
done
echo "load average at the end: $(load)"
