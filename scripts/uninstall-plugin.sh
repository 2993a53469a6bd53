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
#      every version directory in it.
# <config> is CLAUDE_CONFIG_DIR, else $HOME/.claude. The home tree (perches,
# messages, the live agents' stored context) stays unless --purge is given;
# then the perches' listeners are stopped and the home tree is deleted.
# Sessions that are still running keep the ROOK, LIVE and ROOK_SESSION_ID
# exports the host gave them at their start until they end.
#
#   bash scripts/uninstall-plugin.sh [--purge] [--binary PATH]
#
#   --purge        also stop the listeners and delete the home tree
#   --binary PATH  the rook executable for steps 1 and --purge (default: the
#                  newest installed version that has the command, else
#                  build/plugin/rook)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
marketplace_name="vantrel"
plugin_name="tyx"
purge=0
binary=""

die() { printf 'uninstall-plugin: %s\n' "$*" >&2; exit 1; }
say() { printf 'uninstall-plugin: %s\n' "$*"; }

while (($#)); do
    case "$1" in
        --purge) purge=1; shift ;;
        --binary) (($# >= 2)) || die "--binary needs a path"; binary="$2"; shift 2 ;;
        --binary=*) binary="${1#--binary=}"; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) die "unknown argument: $1 (see --help)" ;;
    esac
done

if [[ -n "${CLAUDE_CONFIG_DIR:-}" ]]; then
    config="$CLAUDE_CONFIG_DIR"
else
    [[ -n "${HOME:-}" ]] || die "neither CLAUDE_CONFIG_DIR nor HOME is set"
    config="$HOME/.claude"
fi
marketplace="$config/$marketplace_name-marketplace"
# Where the plugin ran from: in place in the marketplace, or (with hosts
# that copy it) in the plugin cache.
plugin_dirs=("$marketplace/$plugin_name" "$config/plugins/cache/$marketplace_name/$plugin_name")

# A rook that knows the settings step: the one given, else the newest
# installed version that has it, else a build of this checkout.
knows_unset() { [[ -x "$1" ]] && "$1" plugin-unset-env --help >/dev/null 2>&1; }
if [[ -n "$binary" ]]; then
    knows_unset "$binary" || die "$binary is no rook that can take its settings back (plugin-unset-env)"
else
    candidates=()
    if [[ -d "$marketplace/$plugin_name" ]]; then
        while IFS= read -r v; do
            candidates+=("$marketplace/$plugin_name/$v/rook")
        done < <(ls -1 "$marketplace/$plugin_name" | grep -E '^[0-9]+\.[0-9]+\.[0-9]+$' | sort -t. -k1,1nr -k2,2nr -k3,3nr)
    fi
    candidates+=("$root/build/plugin/rook")
    for c in "${candidates[@]}"; do
        if knows_unset "$c"; then binary="$c"; break; fi
    done
fi

# 1. The settings entries, while the plugin's executable is still there to
#    read and write the file the way the session start does.
if [[ -n "$binary" ]]; then
    CLAUDE_CONFIG_DIR="$config" "$binary" plugin-unset-env "${plugin_dirs[@]}" ||
        say "settings.json was left as it is; remove env.ROOK and env.LIVE yourself if they name $marketplace"
else
    say "no rook with the settings step was found (build one, or pass --binary);"
    say "settings.json was left as it is: remove env.ROOK and env.LIVE yourself if they name $marketplace"
fi

# --purge: the listeners first, while their records are there to find them.
if ((purge)); then
    if [[ -n "$binary" ]]; then
        "$binary" stop --all || say "'rook stop --all' failed; listeners may still run"
    fi
fi

# 2. The host's records.
if command -v claude >/dev/null 2>&1; then
    listed="$(claude plugin list 2>/dev/null || true)"
    if grep -q -- "$plugin_name@$marketplace_name" <<<"$listed"; then
        claude plugin uninstall "$plugin_name@$marketplace_name" ||
            die "'claude plugin uninstall $plugin_name@$marketplace_name' failed"
    else
        say "the host lists no plugin $plugin_name@$marketplace_name"
    fi
    listed="$(claude plugin marketplace list 2>/dev/null || true)"
    if grep -qw -- "$marketplace_name" <<<"$listed"; then
        claude plugin marketplace remove "$marketplace_name" ||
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
cache="$config/plugins/cache/$marketplace_name/$plugin_name"
if [[ -d "$cache" ]]; then
    rm -rf -- "$cache"
    say "removed $cache"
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
if ((purge)); then
    if [[ -n "$tree" && -d "$tree" ]]; then
        rm -rf -- "$tree"
        say "removed the home tree $tree"
    fi
elif [[ -n "$tree" && -d "$tree" ]]; then
    say "kept the home tree $tree (perches, messages, stored context); --purge removes it"
fi
say "uninstalled $plugin_name@$marketplace_name; sessions still running keep \$ROOK until they end"
