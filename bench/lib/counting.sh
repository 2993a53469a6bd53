# Sourced by bench/versus.sh and bench/spool_cost.sh (not run by itself): counting a run's
# instructions with callgrind on a fresh copy of a home tree. The caller
# sets `work`, the folder the copies are made in (made here), and the
# environment's home tree and session are left out of every run.

command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
mkdir -p "$work"
export -n TYX_HOME ROOK_SESSION_ID 2>/dev/null || true

count() { # HOME ARGV... (standard input passed on; PROFILE: a file to keep the profile in)
    local home="$1"; shift
    TYX_HOME="$home" valgrind --tool=callgrind --callgrind-out-file="${PROFILE:-/dev/null}" "$@" 2>&1 |
        sed -n 's/.*Collected : *//p'
}

fresh() { # TEMPLATE -> a copy of it, printed
    local copy="$work/run"
    rm -rf "$copy"
    cp -a "$1" "$copy"
    echo "$copy"
}

setup_perch() { # ROOK HOME ID SESSION
    (cd "$work" && TYX_HOME="$2" ROOK_SESSION_ID="$4" "$1" setup "$3" >/dev/null)
}

make_perches() { # ROOK N: WORK/perches-N, a home of N perches q1..qN, each set up by `rook setup` from its own session sess-qJ (kept when made before)
    local rook="$1" n="$2" i j
    [[ -d "$work/perches-$n" ]] && return
    echo "making a home of $n perches with \`rook setup\`..." >&2
    for ((i = 1; i <= n; i += 4)); do
        for ((j = i; j < i + 4 && j <= n; ++j)); do
            setup_perch "$rook" "$work/perches-$n-making" "q$j" "sess-q$j" &
        done
        wait
    done
    mv "$work/perches-$n-making" "$work/perches-$n"
}

send_listening() { # ROOK TEMPLATE -> instructions of a send to its own streaming listener of p1
    local rook="$1" home listener count_out
    home="$(fresh "$2")"
    TYX_HOME="$home" "$rook" poll p1 >"$work/listener.out" 2>/dev/null &
    listener=$!
    for _ in $(seq 200); do
        TYX_HOME="$home" "$rook" send p1 bench <<<"ready" 2>/dev/null | grep -q '^Delivered' && break
        sleep 0.05
    done
    TYX_HOME="$home" "$rook" send p1 bench <<<"warm" >/dev/null
    count_out="$(count "$home" "$rook" send p1 bench <<<"hello")"
    kill "$listener"
    wait "$listener" 2>/dev/null || true
    echo "$count_out"
}
