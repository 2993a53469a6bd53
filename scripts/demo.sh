#!/usr/bin/env bash
# A short, real exchange between two agents on this machine:
#   1. bob starts a streaming listener (`rook poll bob`);
#   2. alice pushes a message to bob over TCP; bob's listener prints it;
#   3. bob's listener stops; alice sends again and the message waits in
#      bob's spool;
#   4. bob polls once and gets the waiting message.
# Everything happens in a scratch home tree that is removed at the end. It
# first installs the Debian packages that are missing (scripts/install-deps.sh)
# and builds the program as scripts/build.sh does, in build/plain, showing
# the build's progress: a tree already there is reused and only brought up
# to date.
#
#   bash scripts/demo.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
source scripts/lib/help.sh
answer_help "$0" "$@"
(($# == 0)) || refuse_argument "$0" "$1"

bash scripts/install-deps.sh
if [[ -x build/plain/rook ]]; then
    echo "demo: reusing build/plain (brought up to date)"
else
    echo "demo: building the program once, in build/plain (a first build costs 14 to 16" \
         "CPU-minutes: 8 to 16 minutes on two cores, longer on a busy machine)"
fi
# The build's progress: on a terminal Ninja's own status line; otherwise one
# line per tenth of the build's steps (and whatever else the build says).
if [[ -t 1 ]]; then
    bash scripts/build.sh
else
    bash scripts/build.sh | awk '
        match($0, /^\[[0-9]+\/[0-9]+\] /) {
            split(substr($0, 2, RLENGTH - 3), n, "/")
            tenth = int(n[1] * 10 / n[2])
            if (tenth > shown) { printf "demo: build step %d of %d\n", n[1], n[2]; shown = tenth; fflush() }
            next
        }
        /^ninja: no work to do/ { next }
        { print; fflush() }'
fi
rook="$root/build/plain/rook"

scratch="$(mktemp -d)"
export TYX_HOME="$scratch/home"
unset ROOK_UNDER_WRAPPER
listener_pid=""
cleanup() {
    if [[ -n "$listener_pid" ]] && kill -0 "$listener_pid" 2>/dev/null; then
        kill "$listener_pid" 2>/dev/null || true
        wait "$listener_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "bob registers his perch"
"$rook" setup bob

step "bob starts a streaming listener: rook poll bob"
"$rook" poll bob >"$scratch/bob.out" 2>"$scratch/bob.err" &
listener_pid=$!
# The listener publishes its address in the rookery's registry as it starts.
wait_for() {  # wait_for SECONDS COMMAND...: retry until the command succeeds
    local tries=$(($1 * 10)); shift
    until "$@"; do
        tries=$((tries - 1))
        if ((tries <= 0)); then echo "demo: gave up waiting for: $*" >&2; return 1; fi
        sleep 0.1
    done
}
wait_for 20 test -s "$TYX_HOME/rookery/.registry"
sleep 0.3

step "alice pushes a message: printf 'hi bob' | rook send bob alice"
printf 'hi bob' | "$rook" send bob alice
wait_for 20 grep -q 'hi bob' "$scratch/bob.out"

step "what bob's listener printed (one EVENT line per message)"
cat "$scratch/bob.out"

step "bob's listener stops"
kill "$listener_pid"
wait "$listener_pid" || true
listener_pid=""

step "alice sends while nobody listens: the message waits in bob's spool"
printf 'are you there?\nsecond line' | "$rook" send bob alice

step "bob polls once and gets it: rook poll bob --once"
"$rook" poll bob --once

step "done"
