#!/usr/bin/env bash
# A stand-in for the assistant host's `claude plugin ...` commands, as far as
# scripts/install-plugin.sh and scripts/uninstall-plugin.sh use them, in the
# host's own files under <config> = CLAUDE_CONFIG_DIR, else $HOME/.claude:
#   plugin marketplace list | add DIR | update NAME | remove NAME
#   plugin list | install NAME@MARKET [--scope S] | update NAME@MARKET [--scope S]
#          | uninstall NAME@MARKET [--scope S]
# Like the host with a directory marketplace, it runs a plugin in place: an
# install or update records the plugin's version directory inside the
# marketplace (<market dir>/<source>) as its install path in
# plugins/installed_plugins.json (version 2: "plugins" maps "<name>@<market>"
# to install records with "installPath" and "version"), copies nothing, and
# `plugin list` says "Read from: <that directory>". It is strict where the
# host may be: adding a known marketplace, installing an installed plugin and
# removing or uninstalling an unknown one fail, and updating to the version
# already recorded changes nothing.
# Every call is appended to CLAUDE_STAND_IN_LOG when that is set.
set -euo pipefail

[[ -n "${CLAUDE_STAND_IN_LOG:-}" ]] && printf '%s\n' "$*" >>"$CLAUDE_STAND_IN_LOG"

config="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
plugins="$config/plugins"
markets="$plugins/.stand-in-marketplaces"   # name<TAB>directory
installs="$plugins/.stand-in-installs"      # key<TAB>install path<TAB>version
mkdir -p "$plugins"
touch "$markets" "$installs"

fail() { printf 'Error: %s\n' "$*" >&2; exit 1; }
json_text() {  # json_text KEY FILE
    sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p" "$2" | head -n 1
}
market_dir() { awk -F '\t' -v n="$1" '$1 == n { print $2 }' "$markets"; }

write_installed() {
    local first=1 key path ver
    {
        printf '{\n  "version": 2,\n  "plugins": {'
        while IFS=$'\t' read -r key path ver; do
            ((first)) || printf ','
            first=0
            printf '\n    "%s": [\n      {"scope": "user", "installPath": "%s", "version": "%s"}\n    ]' \
                "$key" "$path" "$ver"
        done <"$installs"
        printf '\n  }\n}\n'
    } >"$plugins/installed_plugins.json"
}

record_plugin() {  # record_plugin NAME@MARKET
    local name="${1%@*}" market="${1#*@}" dir src ver target
    dir="$(market_dir "$market")"
    [[ -n "$dir" ]] || fail "Marketplace '$market' not found"
    src="$(json_text source "$dir/.claude-plugin/marketplace.json")"
    [[ -n "$src" && -d "$dir/$src" ]] || fail "Plugin \"$name\" not found in marketplace \"$market\""
    ver="$(json_text version "$dir/$src/.claude-plugin/plugin.json")"
    target="$(cd "$dir/$src" && pwd)"
    awk -F '\t' -v k="$1" '$1 != k' "$installs" >"$installs.new"
    printf '%s\t%s\t%s\n' "$1" "$target" "$ver" >>"$installs.new"
    mv "$installs.new" "$installs"
    write_installed
    printf 'Successfully installed plugin: %s\n' "$1"
}

[[ "${1:-}" == plugin ]] || fail "the stand-in serves 'claude plugin ...' only"
shift
case "${1:-} ${2:-}" in
    "marketplace list")
        cut -f1 "$markets" ;;
    "marketplace add")
        dir="$(cd "${3:?}" && pwd)"
        [[ -f "$dir/.claude-plugin/marketplace.json" ]] ||
            fail "Marketplace file not found at $dir/.claude-plugin/marketplace.json"
        name="$(json_text name "$dir/.claude-plugin/marketplace.json")"
        [[ -z "$(market_dir "$name")" ]] || fail "Marketplace '$name' is already added"
        printf '%s\t%s\n' "$name" "$dir" >>"$markets"
        printf 'Successfully added marketplace: %s\n' "$name" ;;
    "marketplace update")
        [[ -n "$(market_dir "${3:?}")" ]] || fail "Marketplace '$3' not found" ;;
    "marketplace remove")
        [[ -n "$(market_dir "${3:?}")" ]] || fail "Marketplace '$3' not found"
        awk -F '\t' -v n="$3" '$1 != n' "$markets" >"$markets.new"
        mv "$markets.new" "$markets"
        printf 'Successfully removed marketplace: %s\n' "$3" ;;
    list\ *)
        while IFS=$'\t' read -r key path ver; do
            printf '%s\n  Version: %s\n  Read from: %s\n' "$key" "$ver" "$path"
        done <"$installs" ;;
    install\ *)
        ! grep -q "^$2"$'\t' "$installs" || fail "Plugin '$2' is already installed"
        record_plugin "$2" ;;
    uninstall\ *)
        grep -q "^$2"$'\t' "$installs" || fail "Plugin '$2' is not installed"
        awk -F '\t' -v k="$2" '$1 != k' "$installs" >"$installs.new"
        mv "$installs.new" "$installs"
        write_installed
        printf 'Successfully uninstalled plugin: %s\n' "$2" ;;
    update\ *)
        grep -q "^$2"$'\t' "$installs" || fail "Plugin '$2' is not installed"
        # Like the host, an update to the version already recorded changes nothing.
        dir="$(market_dir "${2#*@}")"
        src="$(json_text source "$dir/.claude-plugin/marketplace.json")"
        ver="$(json_text version "$dir/$src/.claude-plugin/plugin.json")"
        if awk -F '\t' -v k="$2" -v v="$ver" '$1 == k && $3 == v { found = 1 } END { exit !found }' "$installs"; then
            printf '%s is already at the latest version (%s).\n' "$2" "$ver"
            exit 0
        fi
        record_plugin "$2" ;;
    *)
        fail "the stand-in does not serve: plugin $*" ;;
esac
