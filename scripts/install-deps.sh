#!/usr/bin/env bash
# Installs the Debian packages rook needs to build and test, and nothing when
# they are all present already. Runs apt-get directly as root, else via sudo.
#
#   bash scripts/install-deps.sh [--bench]
#
#   --bench   also hyperfine and valgrind, which bench/run.sh uses
set -euo pipefail
source "$(dirname "$0")/lib/help.sh"
answer_help "$0" "$@"
bench=0
for arg in "$@"; do
    case "$arg" in
        --bench) bench=1 ;;
        *) refuse_argument "$0" "$arg" ;;
    esac
done

# clang with its runtime libraries (libFuzzer and the sanitizers, which the
# clang package only recommends) builds the fuzz targets.
packages=(cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev libcli11-dev googletest libgtest-dev libgmock-dev git
          clang libclang-rt-14-dev)
if ((bench)); then
    packages+=(hyperfine valgrind)
fi

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "Installing: ${missing[*]}" >&2
if [[ $(id -u) -eq 0 ]]; then
    apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1; then
    apt_get=(sudo apt-get)
else
    echo "error: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
