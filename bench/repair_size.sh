#!/usr/bin/env bash
# The cost of `rook doctor --fix` on a large damaged spool: a spool of about
# 120 MB (30,000 rows of 3 KB, one in 300 waiting, the rest delivered) made
# by `rook send` and filled by SQL with the program's own table, one leaf
# page of its messages table zeroed; then the same with the table's
# `sqlite_sequence` row naming ids far past its end and its last leaf page
# zeroed too; then a spool whose content sits in a log of about 150 MB (a
# reader, another sqlite3 shell, held its snapshot from before the rows were
# inserted, so no checkpoint copied them into the file, and was then killed
# so that nothing emptied the log), the page of one leaf zeroed in the log;
# last, a log of about 150 MB the same way whose rows of 100 KB all waited
# until its last transaction marked 49 in 50 of them delivered, the page of
# one leaf that transaction wrote zeroed (an older copy of the spool then
# shows every row waiting).
# The repair runs pinned to two cores (0 and 1, by taskset); the
# script prints its verdict, its elapsed time and peak memory (GNU time),
# and the peak size of the perch folder, sampled every 0.2 s, beside the
# spool's own size (the repair's extra disk is what the peak holds above
# the set-aside spool).
#
# Usage: bash bench/repair_size.sh [ROOK]   (default build/release/rook)
# Needs: sqlite3 (the shell), GNU time (/usr/bin/time), taskset.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
rook="$(realpath "${1:-$root/build/release/rook}")"
for tool in sqlite3 /usr/bin/time taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

one_case() { # NAME SEQUENCE_TOO(0|1) IN_THE_LOG(0|1|2: its last transaction damaged)
    local name="$1" sequence="$2" in_log="$3" home="$work/$1"
    mkdir -p "$home/tyx" "$home/user"
    export TYX_HOME="$home/tyx" HOME="$home/user"
    echo first | "$rook" send bob alice >/dev/null 2>&1
    local db="$TYX_HOME/rookery/bob/spool.db"
    local body rows=30000 finish="PRAGMA wal_checkpoint(TRUNCATE);" reader=""
    body="$(head -c 3000 /dev/zero | tr '\0' 'x')"
    if ((in_log)); then
        # A reader's snapshot from before the rows: every page they write
        # stays in the log.
        rows=36000 finish=""
        if ((in_log == 2)); then
            rows=1400 finish="UPDATE messages SET delivered = 1 WHERE id % 50 != 0;"
            body="$(head -c 100000 /dev/zero | tr '\0' 'x')"
        fi
        mkfifo "$home/reader.in"
        sqlite3 "$db" <"$home/reader.in" >"$home/reader.out" 2>&1 &
        reader=$!
        exec 3>"$home/reader.in"
        echo "BEGIN; SELECT 'snapshot', count(*) FROM messages;" >&3
        until grep -q snapshot "$home/reader.out" 2>/dev/null; do sleep 0.1; done
    fi
    sqlite3 "$db" >/dev/null <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered)
SELECT 'alice', 'm' || i || ' $body', strftime('%s', 'now'), 0, 0,
       CASE WHEN i % 300 = 0 OR $in_log = 2 THEN 0 ELSE 1 END FROM n;
$finish
SQL
    local page last middle size waiting
    waiting="$(sqlite3 "$db" 'SELECT count(*) FROM messages WHERE delivered = 0')"
    page="$(sqlite3 "$db" 'PRAGMA page_size')"
    if ((in_log)); then
        # Killed, the reader empties nothing; then the page of the leaf
        # that holds row 20000 (row 700 of the rows of 100 KB), at its
        # last place in the log, is zeroed.
        kill -9 "$reader"
        wait "$reader" 2>/dev/null || true
        exec 3>&-
        local wal="$db-wal" at frame row=20000
        ((in_log == 2)) && row=700
        at="$(grep -obUa "m$row x" "$wal" | tail -1 | cut -d: -f1)"
        frame=$(((at - 32) / (24 + page)))
        dd if=/dev/zero of="$wal" bs=1 seek=$((32 + frame * (24 + page) + 24)) count="$page" \
            conv=notrunc status=none
        size="$(stat -c %s "$db")"
        echo "   (log $(stat -c %s "$wal") bytes, frame $((frame + 1)) zeroed)"
        measure "$name" "$home" "$size" "$waiting"
        return
    fi
    last="$(sqlite3 "$db" "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1")"
    middle="$(sqlite3 "$db" "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET 2000")"
    if ((sequence)); then
        sqlite3 "$db" 'UPDATE sqlite_sequence SET seq = 987654321; PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
        dd if=/dev/zero of="$db" bs="$page" seek=$((last - 1)) count=1 conv=notrunc status=none
    fi
    dd if=/dev/zero of="$db" bs="$page" seek=$((middle - 1)) count=1 conv=notrunc status=none
    size="$(stat -c %s "$db")"
    measure "$name" "$home" "$size" "$waiting"
}

measure() { # NAME HOME SPOOL_BYTES WAITING
    local name="$1" home="$2" size="$3" waiting="$4"
    (while [[ ! -e "$home/stop" ]]; do
        du -sb "$TYX_HOME/rookery/bob" 2>/dev/null | cut -f1
        sleep 0.2
    done) >"$home/du.log" 2>&1 </dev/null &
    echo "== $name: spool $size bytes, $waiting waiting before the damage"
    /usr/bin/time -f "elapsed %e s, peak memory %M KB" -o "$home/time" \
        taskset -c 0,1 "$rook" doctor --fix >"$home/out" 2>&1 || true
    touch "$home/stop"
    wait
    grep -o 'spool:bob.*' "$home/out" | cut -c1-400
    cat "$home/time"
    echo "perch folder peak $(sort -n "$home/du.log" | tail -1) bytes (the set-aside spool: $size)"
}

one_case zeroed-leaf 0 0
one_case zeroed-leaf-and-sequence 1 0
one_case zeroed-leaf-in-a-150mb-log 0 1
one_case zeroed-leaf-of-the-last-transaction-of-a-150mb-log 0 2
