#!/usr/bin/env bash
# Counts the instructions (callgrind) of the spool's paths for several
# builds side by side, each run on its own fresh copy of the same home
# tree, so that every build finds the same files in the same state:
#
#   - `send` queued (nobody listens) into a spool of 200 rows;
#   - `send` to a streaming listener (each build's own `poll`);
#   - `hook-prompt` delivering one waiting message, and `poll --once`
#     printing one;
#   - `doctor` in a home of N perches made by `rook setup` (never written
#     to), a first run on a fresh copy and a second run after it;
#   - `doctor` on one spool of about 120 MB (30,000 rows of 4 KB, one in
#     300 waiting, the rest delivered), written by SQL with the program's
#     own table (made by the last build's `send`); every row carries a
#     checksum, the waiting ones the true one (row_checksum, computed here
#     the same way), so the last build's check of them is counted.
#
# The homes are made once, by the last build given, and kept under WORK.
#
#   bash bench/spool_cost.sh WORK PERCHES ROOK...
# e.g. bash bench/spool_cost.sh /tmp/cost 300 ../old/build/rook build/release/rook
# Needs: valgrind, python3 (with its sqlite3 module).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
(($# >= 3)) || { echo "usage: bash bench/spool_cost.sh WORK PERCHES ROOK..." >&2; exit 2; }
work="$1"
perches="$2"
shift 2
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
maker="${builds[-1]}"
source "$root/bench/lib/counting.sh"

if [[ ! -d "$work/queued" ]]; then
    setup_perch "$maker" "$work/one" p1 sess-1
    cp -a "$work/one" "$work/one-waiting"
    TYX_HOME="$work/one-waiting" "$maker" send p1 bob <<<"hello" >/dev/null
    cp -a "$work/one" "$work/queued-making"
    for i in $(seq 200); do
        TYX_HOME="$work/queued-making" "$maker" send p1 bob <<<"message $i" >/dev/null
    done
    mv "$work/queued-making" "$work/queued"
fi

make_perches "$maker" "$perches"

if [[ ! -d "$work/big" ]]; then
    echo "making a spool of about 120 MB..." >&2
    TYX_HOME="$work/big-making" "$maker" send big alice <<<"first" >/dev/null
    python3 - "$work/big-making/rookery/big/spool.db" <<'EOF'
import random, sqlite3, sys, time
MASK = (1 << 64) - 1
def fnv(parts):
    h = 0xcbf29ce484222325
    for part in parts:
        for b in part:
            h = ((h ^ b) * 0x100000001b3) & MASK
    return h - (1 << 64) if h >= 1 << 63 else h
def le(v):
    return (v & MASK).to_bytes(8, "little")
def text(t):
    b = t.encode()
    return le(len(b)) + b
def checksum(i, sender, body, created, ttl, deferred):
    return fnv([le(i), text(sender), text(body), le(created), le(ttl), le(deferred)])
conn = sqlite3.connect(sys.argv[1])
now = int(time.time())
filler = "x" * 4000
rng = random.Random(7)
first = conn.execute("SELECT max(id) FROM messages").fetchone()[0]
rows = []
for i in range(first + 1, first + 30001):
    body = f"m{i} {filler}"
    waiting = i % 300 == 0
    sum_ = checksum(i, "alice", body, now, 0, 0) if waiting else rng.randrange(-(1 << 63), 1 << 63)
    rows.append((i, "alice", body, now, 0, 0 if waiting else 1, 0, sum_))
conn.executemany("INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, "
                 "deferred, checksum) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
conn.commit()
conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
conn.close()
EOF
    mv "$work/big-making" "$work/big"
fi

prompt='{"session_id":"sess-1","hook_event_name":"UserPromptSubmit","prompt":"hi"}'
declare -A figure
for b in "${!builds[@]}"; do
    rook="${builds[$b]}"
    figure[$b,send]="$(count "$(fresh "$work/queued")" "$rook" send p1 bob <<<"one more")"
    figure[$b,listening]="$(send_listening "$rook" "$work/one")"
    figure[$b,prompt]="$(count "$(fresh "$work/one-waiting")" "$rook" hook-prompt <<<"$prompt")"
    figure[$b,poll]="$(count "$(fresh "$work/one-waiting")" "$rook" poll p1 --once </dev/null)"
    h="$(fresh "$work/perches-$perches")"
    figure[$b,doctor1]="$(count "$h" "$rook" doctor </dev/null)"
    figure[$b,doctor2]="$(count "$h" "$rook" doctor </dev/null)"
    figure[$b,big]="$(count "$(fresh "$work/big")" "$rook" doctor </dev/null)"
done
rm -rf "$work/run"

printf '%-44s' "instructions (callgrind)"
for b in "${!builds[@]}"; do printf ' %16s' "build $((b + 1))"; done
echo
for key in send listening prompt poll doctor1 doctor2 big; do
    case $key in
        send) label="send, queued (200 rows)" ;;
        listening) label="send to a streaming listener" ;;
        prompt) label="hook-prompt delivering one message" ;;
        poll) label="poll --once printing one message" ;;
        doctor1) label="doctor, $perches perches, first run" ;;
        doctor2) label="doctor, $perches perches, second run" ;;
        big) label="doctor, one spool of 120 MB" ;;
    esac
    printf '%-44s' "$label"
    for b in "${!builds[@]}"; do
        base="${figure[0,$key]}"
        value="${figure[$b,$key]}"
        if ((b == 0)); then
            printf ' %16s' "$value"
        else
            printf ' %16s' "$value ($(awk -v a="$base" -v v="$value" 'BEGIN { printf "%+.1f%%", (v - a) * 100 / a }'))"
        fi
    done
    echo
done
for b in "${!builds[@]}"; do echo "build $((b + 1)): ${builds[$b]}"; done
