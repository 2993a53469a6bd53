#!/usr/bin/env bash
# Counts the instructions (callgrind) of two builds of the program side by
# side, each run on its own fresh copy of the same home tree, so that both
# find the same files in the same state:
#
#   - `hook-prompt` delivering one waiting message;
#   - `hook-check` with a 1 MB input, nothing waiting, given on a pipe as
#     the host gives it: a Write of a 1 MB file whose content is real text,
#     this project's own C++ sources (the files under src/, in path order,
#     cut at 1 MiB) and its own docs (every Markdown file, in path order,
#     repeated to 1 MiB), taken from the commit INPUT_REV (default HEAD) of
#     the repository this script lies in; and two synthetic contents, one
#     line repeated: C++ code with an escape or a character beyond ASCII
#     every few bytes, and prose with a line end every 80 bytes. The
#     callgrind profiles of these runs are kept under WORK/profiles, for
#     `callgrind_annotate --inclusive=yes` to tell where they spend;
#   - `send` to a streaming listener (each build's own `poll`);
#   - `doctor` in homes of N perches made by `rook setup` (never written
#     to), a first run on a fresh copy and a second run after it.
#
# The homes are made once by the second build (NEW) and kept under WORK.
#
#   bash bench/versus.sh OLD_ROOK NEW_ROOK [WORK] [PERCHES...]
# e.g. bash bench/versus.sh ../base/build/bench/rook build/bench/rook /tmp/versus 300 1000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
(($# >= 2)) || { echo "usage: bash bench/versus.sh OLD_ROOK NEW_ROOK [WORK] [PERCHES...]" >&2; exit 2; }
old="$(realpath "$1")"
new="$(realpath "$2")"
work="${3:-$(mktemp -d)}"
shift $(($# >= 3 ? 3 : 2))
sizes=("$@")
((${#sizes[@]})) || sizes=(300 1000)
source "$root/bench/lib/counting.sh"

# One perch, p1, set up by session sess-1; one message waiting for it.
if [[ ! -d "$work/one" ]]; then
    setup_perch "$new" "$work/one" p1 sess-1
    cp -a "$work/one" "$work/one-waiting"
    TYX_HOME="$work/one-waiting" "$new" send p1 bob <<<"hello" >/dev/null
fi
prompt='{"session_id":"sess-1","hook_event_name":"UserPromptSubmit","prompt":"hi"}'
if [[ ! -f "$work/1mb-prose.json" ]]; then
    python3 - "$work" <<'EOF'
import json, sys
def write(name, line):
    content = (line * (1048576 // len(line) + 1))[:1048576]
    json.dump({"session_id": "sess-1", "hook_event_name": "PreToolUse", "tool_name": "Write",
               "tool_input": {"file_path": "/tmp/" + name, "content": content}},
              open(sys.argv[1] + "/1mb-" + name + ".json", "w"), ensure_ascii=False)
write("code", 'int main() { return std::printf("caf\u00e9 \\t %d\\n", 42); } // "quoted" \u2192 done\n')
write("prose", "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n")
EOF
fi

input_rev="$(git -C "$root" rev-parse --short "${INPUT_REV:-HEAD}")"
if [[ ! -f "$work/1mb-sources.json" || "$(cat "$work/inputs-rev" 2>/dev/null)" != "$input_rev" ]]; then
    python3 - "$root" "$input_rev" "$work" <<'EOF'
import json, subprocess, sys
root, rev, work = sys.argv[1:]
size = 1048576
def git(*args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, check=True).stdout
paths = sorted(git("ls-tree", "-r", "--name-only", rev).decode().split())
def text(wanted):
    return "".join(git("show", f"{rev}:{p}").decode() for p in paths if wanted(p))
def write(name, content):
    while len(content.encode()) < size:
        content += content
    content = content.encode()[:size].decode(errors="ignore")  # whole characters only
    json.dump({"session_id": "sess-1", "hook_event_name": "PreToolUse", "tool_name": "Write",
               "tool_input": {"file_path": "/tmp/" + name, "content": content}},
              open(f"{work}/1mb-{name}.json", "w"), ensure_ascii=False)
write("sources", text(lambda p: p.startswith("src/") and p.endswith((".cpp", ".h"))))
write("docs", text(lambda p: p.endswith(".md")))
EOF
    echo "$input_rev" >"$work/inputs-rev"
fi

for n in "${sizes[@]}"; do
    make_perches "$new" "$n"
done

row() { printf '%-46s %14s %14s %9s\n' "$@"; }
change() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f %%", (b - a) * 100 / a }'; }
compare() { # LABEL OLD NEW
    row "$1" "$2" "$3" "$(change "$2" "$3")"
}

echo "old: $old"
echo "new: $new"
echo "homes: $work"
echo "real inputs from: $input_rev"
row "instructions (callgrind)" "old" "new" "change"
compare "/bin/true" "$(count "$work/one" /bin/true </dev/null)" "$(count "$work/one" /bin/true </dev/null)"
o="$(count "$(fresh "$work/one-waiting")" "$old" hook-prompt <<<"$prompt")"
n="$(count "$(fresh "$work/one-waiting")" "$new" hook-prompt <<<"$prompt")"
compare "hook-prompt delivering one message" "$o" "$n"
mkdir -p "$work/profiles"
for kind in sources docs code prose; do
    label="the project's $kind"
    [[ $kind == code || $kind == prose ]] && label="synthetic $kind"
    o="$(cat "$work/1mb-$kind.json" |
        PROFILE="$work/profiles/old-$kind.out" count "$(fresh "$work/one")" "$old" hook-check)"
    n="$(cat "$work/1mb-$kind.json" |
        PROFILE="$work/profiles/new-$kind.out" count "$(fresh "$work/one")" "$new" hook-check)"
    compare "hook-check, 1 MB input ($label)" "$o" "$n"
done
compare "send to a streaming listener" "$(send_listening "$old" "$work/one")" \
    "$(send_listening "$new" "$work/one")"
for size in "${sizes[@]}"; do
    h="$(fresh "$work/perches-$size")"
    o1="$(count "$h" "$old" doctor </dev/null)"
    o2="$(count "$h" "$old" doctor </dev/null)"
    h="$(fresh "$work/perches-$size")"
    n1="$(count "$h" "$new" doctor </dev/null)"
    n2="$(count "$h" "$new" doctor </dev/null)"
    compare "doctor, $size perches, first run" "$o1" "$n1"
    compare "doctor, $size perches, second run" "$o2" "$n2"
done
rm -rf "$work/run"
