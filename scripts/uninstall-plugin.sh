#!/usr/bin/env bash
# Removes the plugin "tyx" of the local marketplace "vantrel" from the
# assistant host (`claude`), undoing scripts/install-plugin.sh:
#   1. takes the ROOK and LIVE entries that the session start wrote into the
#      `env` of the host's settings.json back out, only while they still name
#      an executable of the plugin (through `rook plugin-unset-env`; every
#      other setting stays as it is);
#   2. runs `claude plugin uninstall tyx@vantrel` and
#      `claude plugin marketplace remove vantrel` (each only when the host
#      lists it);
#   3. removes the marketplace folder <config>/vantrel-marketplace, with
#      every version directory in it, and the host's plugin-cache folder
#      <config>/plugins/cache/vantrel once nothing else is left in it.
# <config> is CLAUDE_CONFIG_DIR, else $HOME/.claude. The host's plugin
# commands run from an empty temporary directory, so that no project's
# settings (<working directory>/.claude/settings.json) are read or changed.
# Every process of this user started from the folders the script removes
# (the path /proc/<pid>/exe reads, without the " (deleted)" the system adds,
# lies in them; never a name) is named (pid, command, perch) and sent
# SIGTERM, after checking that the pid is still that process (same start
# time, same executable): a `rook poll` listener, a `rook ring` waiting for
# its reply, a psyche wrapper and its inner poll, a hook. A process started
# from another path keeps running (a hard link elsewhere to the installed
# `rook` stays, and so does what runs from it); when it runs one of the
# plugin's files all the same, it is named as left running. A psyche wrapper is stopped as `rook live stop` stops
# it (its process group with its assistant run, then its perches). A
# listener that ends takes its row out of the registry, and messages to its
# perch then wait in the perch's spool, as for any perch without a
# listener. Only a process still there 10 s after SIGTERM is named as still
# running (and the script then exits 1). (`rook plugin-end-processes` does
# this: the program has the pid guard and `live stop`.) The home tree
# (perches, messages, the live agents' stored context) stays unless --purge
# is given; then every perch's listener is ended (`rook stop --all`) and the
# home tree is deleted, with every message in it.
# A session still running keeps the hooks it loaded at its start: until it
# ends, every later prompt, tool call and stop shows "Failed to run: Plugin
# directory does not exist: ..." and its $ROOK names a deleted file; an old
# session resumed later gets that $ROOK back from its env file. The script
# names the running sessions (this user's `claude` processes of the same
# <config>) it finds.
#
#   bash scripts/uninstall-plugin.sh [--purge] [--binary PATH]
#
#   --purge        also end every perch's listener and delete the home tree
#   --binary PATH  the rook executable for step 1, ending the processes and
#                  --purge (default: the newest installed version that has
#                  the commands, else build/plugin/rook)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
marketplace_name="vantrel"
plugin_name="tyx"
purge=0
binary=""

die() { printf 'uninstall-plugin: %s\n' "$*" >&2; exit 1; }
say() { printf 'uninstall-plugin: %s\n' "$*"; }

source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
while (($#)); do
    case "$1" in
        --purge) purge=1; shift ;;
        --binary) (($# >= 2)) || die "--binary needs a path"; binary="$2"; shift 2 ;;
        --binary=*) binary="${1#--binary=}"; shift ;;
        *) refuse_argument "$0" "$1" ;;
    esac
done

source "$root/scripts/lib/host.sh"
host_config
marketplace="$config/$marketplace_name-marketplace"

# The assistant sessions still running on this <config>, each as "pid <pid>
# in <working directory>": this user's processes named `claude` whose
# CLAUDE_CONFIG_DIR, else $HOME/.claude, is this <config>. Read before the
# script runs the host's own `claude plugin ...` commands.
same_dir() { [[ "$(realpath -m -- "$1")" == "$(realpath -m -- "$2")" ]]; }
running_sessions() {
    local proc comm entry env_config env_home
    for proc in /proc/[0-9]*; do
        [[ -O "$proc" && "${proc##*/}" != "$$" ]] || continue
        read -r comm 2>/dev/null <"$proc/comm" || continue
        [[ "$comm" == claude ]] || continue
        env_config=""
        env_home=""
        while IFS= read -r -d '' entry; do
            case "$entry" in
                CLAUDE_CONFIG_DIR=*) env_config="${entry#*=}" ;;
                HOME=*) env_home="${entry#*=}" ;;
            esac
        done 2>/dev/null <"$proc/environ" || true
        if [[ -n "$env_config" ]]; then
            same_dir "$env_config" "$config" || continue
        else
            [[ -n "$env_home" ]] && same_dir "$env_home/.claude" "$config" || continue
        fi
        printf 'pid %s in %s\n' "${proc##*/}" "$(readlink "$proc/cwd" 2>/dev/null || echo '?')"
    done
}
sessions="$(running_sessions)"
# Where the plugin ran from: in place in the marketplace, or (with hosts
# that copy it) in the plugin cache.
plugin_dirs=("$marketplace/$plugin_name" "$config/plugins/cache/$marketplace_name/$plugin_name")

# A rook that knows the settings step and ending the plugin's processes: the
# one given, else the newest installed version that has them, else a build
# of this checkout.
knows_steps() {
    [[ -x "$1" ]] && "$1" plugin-unset-env --help >/dev/null 2>&1 &&
        "$1" plugin-end-processes --help >/dev/null 2>&1
}
if [[ -n "$binary" ]]; then
    knows_steps "$binary" ||
        die "$binary is no rook that can take its settings back and end the plugin's processes (plugin-unset-env, plugin-end-processes)"
else
    candidates=()
    if [[ -d "$marketplace/$plugin_name" ]]; then
        while IFS= read -r v; do
            candidates+=("$marketplace/$plugin_name/$v/rook")
        done < <(ls -1 "$marketplace/$plugin_name" | grep -E '^[0-9]+\.[0-9]+\.[0-9]+$' | sort -t. -k1,1nr -k2,2nr -k3,3nr)
    fi
    candidates+=("$root/build/plugin/rook")
    for c in "${candidates[@]}"; do
        if knows_steps "$c"; then binary="$c"; break; fi
    done
fi

# The home tree, as the program finds it.
home_tree() {
    if [[ -n "${TYX_HOME:-}" ]]; then printf '%s\n' "$TYX_HOME"
    elif [[ -n "${LOCALAPPDATA:-}" ]]; then printf '%s\n' "$LOCALAPPDATA/tyx"
    elif [[ -n "${USERPROFILE:-}" ]]; then printf '%s\n' "$USERPROFILE/AppData/Local/tyx"
    elif [[ -n "${XDG_DATA_HOME:-}" ]]; then printf '%s\n' "$XDG_DATA_HOME/tyx"
    elif [[ -n "${HOME:-}" ]]; then printf '%s\n' "$HOME/.local/share/tyx"
    fi
}
tree="$(home_tree)"

# 1. The settings entries, while the plugin's executable is still there to
#    read and write the file the way the session start does.
if [[ -n "$binary" ]]; then
    CLAUDE_CONFIG_DIR="$config" "$binary" plugin-unset-env "${plugin_dirs[@]}" ||
        say "settings.json was left as it is; remove env.ROOK and env.LIVE yourself if they name $marketplace"
else
    say "no rook with the settings step was found (build one, or pass --binary);"
    say "settings.json was left as it is: remove env.ROOK and env.LIVE yourself if they name $marketplace"
fi

# The processes started from the folders this script removes: after it, no
# `rook` is left to stop them with. The program finds them by the path they
# were started from, names each (pid, command, perch), checks that
# each pid is still that process before it signals it, stops a psyche
# wrapper as `rook live stop` does and sends every other one SIGTERM; it
# names as still running (and exits 1) only what is left 10 s later.
# (Only the folders that are there: the program refuses a path that is no
# folder of the plugin, and ends nothing then.)
survivors=()
unchecked=0
present_dirs=()
for d in "${plugin_dirs[@]}"; do
    [[ -d "$d" && ! -L "$d" ]] && present_dirs+=("$d")
done
if [[ -n "$binary" ]] && ((${#present_dirs[@]})); then
    end_args=()
    ((purge)) && end_args+=(--purge)
    end_rc=0
    report="$("$binary" plugin-end-processes "${end_args[@]}" "${present_dirs[@]}")" || end_rc=$?
    if [[ -n "$report" ]]; then
        while IFS= read -r line; do
            say "$line"
            if [[ "$line" =~ ^\ \ pid\ ([0-9]+),.*:\ (still\ running|SIGTERM\ could\ not\ be\ sent) ]]; then
                survivors+=("${BASH_REMATCH[1]}")
            fi
        done <<<"$report"
    fi
    if ((end_rc != 0 && ${#survivors[@]} == 0)); then
        unchecked=1
        say "'rook plugin-end-processes' failed (status $end_rc): processes may still run from the plugin's executable"
    fi
elif [[ -z "$binary" ]]; then
    unchecked=1
    say "no rook that can end the plugin's processes was found (build one, or pass --binary): processes still running from the plugin's executable were not looked for"
fi

# --purge: every perch's listener, from whichever executable, while their
# records are there to find them. (What `rook stop` says about the spools
# no longer holds once the home tree is gone: its report is not shown.)
if ((purge)) && [[ -n "$tree" && -d "$tree" ]]; then
    say "--purge: ending the listener of every perch (rook stop --all), then deleting the home tree $tree: every perch with its spool (messages not yet received are lost with it), the registry, reminders and the live agents' stored context"
    if [[ -n "$binary" ]]; then
        "$binary" stop --all >/dev/null || say "'rook stop --all' failed; listeners may still run"
    fi
fi

# 2. The host's records.
if command -v claude >/dev/null 2>&1; then
    host_claude_prepare
    listed="$(host_claude plugin list 2>/dev/null || true)"
    if host_plugin_listed "$plugin_name@$marketplace_name" <<<"$listed"; then
        host_claude plugin uninstall "$plugin_name@$marketplace_name" ||
            die "'claude plugin uninstall $plugin_name@$marketplace_name' failed"
    else
        say "the host lists no plugin $plugin_name@$marketplace_name"
    fi
    listed="$(host_claude plugin marketplace list 2>/dev/null || true)"
    if grep -qw -- "$marketplace_name" <<<"$listed"; then
        host_claude plugin marketplace remove "$marketplace_name" ||
            die "'claude plugin marketplace remove $marketplace_name' failed"
    else
        say "the host lists no marketplace $marketplace_name"
    fi
else
    say "the assistant host 'claude' is not on PATH: its plugin records were not changed"
fi

# 3. The plugin's own files.
if [[ -d "$marketplace" ]]; then
    rm -rf -- "$marketplace"
    say "removed $marketplace"
fi
cache="$config/plugins/cache/$marketplace_name"
if [[ -d "$cache/$plugin_name" ]]; then
    rm -rf -- "${cache:?}/$plugin_name"
    say "removed $cache/$plugin_name"
fi
# The host leaves the marketplace's cache folder behind, empty.
if [[ -d "$cache" ]] && rmdir -- "$cache" 2>/dev/null; then
    say "removed $cache"
fi

if ((purge)); then
    if [[ -n "$tree" && -d "$tree" ]]; then
        rm -rf -- "$tree"
        say "removed the home tree $tree"
    fi
elif [[ -n "$tree" && -d "$tree" ]]; then
    say "kept the home tree $tree (perches, messages, stored context); --purge removes it"
fi
say "uninstalled $plugin_name@$marketplace_name"
if ((${#survivors[@]})); then
    printf 'uninstall-plugin: %s\n' "processes still running from the deleted executable: pid ${survivors[*]}; end them with: kill -KILL ${survivors[*]}" >&2
fi
if [[ -n "$sessions" ]]; then
    say "assistant sessions still running with the plugin loaded:"
    while IFS= read -r s; do say "  $s"; done <<<"$sessions"
    say "until each ends, every prompt, tool call and stop in it shows \"Failed to run: Plugin directory does not exist: $marketplace/$plugin_name/<version> ($plugin_name@$marketplace_name — run /plugin to reinstall)\", and its \$ROOK and \$LIVE name a deleted file: end them, or run scripts/install-plugin.sh again"
fi
say "a session resumed later gets its old \$ROOK and \$LIVE back from the host's env file, naming the deleted file: run scripts/install-plugin.sh again before resuming one that needs them"
((${#survivors[@]} == 0 && unchecked == 0))
