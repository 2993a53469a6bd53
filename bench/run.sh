#!/usr/bin/env bash
# Builds an optimised tree (build/bench) and runs the messaging benchmarks.
# Extra arguments go to the harness, e.g. --hook-runs 1000 --messages 1000.
# When hyperfine is installed (scripts/install-deps.sh --bench), it also
# times `rook hook-check` against /bin/true as a cross-check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="build/bench"
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=ON
"$build/bench/rook_bench" "$@"

if command -v hyperfine >/dev/null 2>&1; then
    home="$(mktemp -d)"
    trap 'rm -rf "$home"' EXIT
    "$build/bench/rook_bench" --prepare-home "$home"
    echo
    echo "hyperfine: hook-check (session sess-07 owns an idle perch) vs /bin/true"
    TYX_HOME="$home" ROOK_SESSION_ID=sess-07 \
        hyperfine -N --warmup 50 --runs 500 --style basic \
        '/bin/true' "$build/rook hook-check"
fi
