#!/usr/bin/env bash
# Installs rook into the assistant host (`claude`) as the plugin "tyx" of the
# local marketplace "vantrel":
#   1. builds the program (build/plugin, Release), unless --binary names one;
#   2. assembles the marketplace in <config>/vantrel-marketplace, with the
#      version directory tyx/<version>/ holding the executable, the plugin
#      manifest, the hook manifest, the slash commands and CHANGELOG.md;
#   3. registers the marketplace with the host and installs (or updates) the
#      plugin through `claude plugin ...`. The host runs a directory
#      marketplace's plugin in place: hooks and CLAUDE_PLUGIN_ROOT point at
#      <config>/vantrel-marketplace/tyx/<version>/ (`claude plugin list`
#      says "Read from: ..."), and the version directories side by side
#      there are where a session finds a newer version;
#   4. checks in `claude plugin list` that the host lists the plugin enabled,
#      and enables it (`claude plugin enable tyx@vantrel --scope user`) when
#      the host lists it disabled, as after the user's settings.json lost its
#      entry; it fails, saying so, when the plugin is not enabled after that.
# The host's plugin commands run from an empty temporary directory: the host
# reads <working directory>/.claude/settings.json as a project's settings,
# and no project's settings are to be read or changed.
# <config> is CLAUDE_CONFIG_DIR, else $HOME/.claude. Running it again for the
# same version replaces that version directory's files in place (nothing
# changes when they are the same) and has the host update its records; a
# newer version lands beside the older ones. Installing a version
# older than one already there is refused, since the newer one would take
# over again at the next session start; --force removes the newer version
# directories first (a rollback). Nothing outside <config> and the build
# directory is written, and no other plugin or setting is touched.
# scripts/uninstall-plugin.sh undoes it.
#
#   bash scripts/install-plugin.sh [--binary PATH] [--plugin-dir DIR] [--force]
#
#   --binary PATH     install this rook executable instead of building one
#   --plugin-dir DIR  take the plugin files from DIR (default: plugin/)
#   --force           install an older version: remove the newer ones
set -euo pipefail

# Every file this script and the host's install step create is at most
# 0755/0644, whatever the caller's umask; modes are also set explicitly below.
umask 022

root="$(cd "$(dirname "$0")/.." && pwd)"
binary=""
plugin_src="$root/plugin"
marketplace_name="vantrel"
plugin_name="tyx"
force=0

die() { printf 'install-plugin: %s\n' "$*" >&2; exit 1; }
say() { printf 'install-plugin: %s\n' "$*"; }

source "$root/scripts/lib/help.sh"
answer_help "$0" "$@"
while (($#)); do
    case "$1" in
        --binary) (($# >= 2)) || die "--binary needs a path"; binary="$2"; shift 2 ;;
        --binary=*) binary="${1#--binary=}"; shift ;;
        --plugin-dir) (($# >= 2)) || die "--plugin-dir needs a directory"; plugin_src="$2"; shift 2 ;;
        --plugin-dir=*) plugin_src="${1#--plugin-dir=}"; shift ;;
        --force) force=1; shift ;;
        *) refuse_argument "$0" "$1" ;;
    esac
done

# The host first: without it there is nothing to install into.
if ! command -v claude >/dev/null 2>&1; then
    die "the assistant host 'claude' is not installed (not found on PATH).
Install Claude Code first, then run this script again. Nothing was changed."
fi

source "$root/scripts/lib/host.sh"
host_config

# The plugin's files, and the version they all agree on.
for f in .claude-plugin/plugin.json .claude-plugin/marketplace.json hooks/hooks.json CHANGELOG.md; do
    [[ -f "$plugin_src/$f" ]] || die "missing plugin file: $plugin_src/$f"
done
[[ -d "$plugin_src/commands" ]] || die "missing plugin directory: $plugin_src/commands"
json_text() {  # json_text KEY FILE: the first "KEY": "value" of FILE
    sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p" "$2" | head -n 1
}
version="$(json_text version "$plugin_src/.claude-plugin/plugin.json")"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    die "plugin.json has no version of the form X.Y.Z (found '$version')"
[[ "$(json_text name "$plugin_src/.claude-plugin/plugin.json")" == "$plugin_name" ]] ||
    die "plugin.json does not name the plugin '$plugin_name'"
[[ "$(json_text source "$plugin_src/.claude-plugin/marketplace.json")" == "./$plugin_name/$version" ]] ||
    die "marketplace.json does not list ./$plugin_name/$version as the plugin's source"
grep -q "^## \[$version\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}[[:space:]]*\$" "$plugin_src/CHANGELOG.md" ||
    die "CHANGELOG.md has no section '## [$version] - YYYY-MM-DD'"

if [[ -z "$binary" ]]; then
    say "building rook (build/plugin)"
    bash "$root/scripts/build.sh" "$root/build/plugin" -DCMAKE_BUILD_TYPE=Release \
        -DROOK_BUILD_TESTS=OFF -DROOK_BUILD_BENCH=OFF
    binary="$root/build/plugin/rook"
fi
[[ -f "$binary" && -x "$binary" ]] || die "no executable rook at $binary"
reported="$("$binary" --version 2>/dev/null || true)"
[[ "$reported" == "rook $version" ]] ||
    die "$binary reports '$reported', the plugin files are version $version"

# The local marketplace, with one directory per version. Files are replaced
# through a temporary sibling, so a running hook never sees half a file.
marketplace="$config/$marketplace_name-marketplace"
version_dir="$marketplace/$plugin_name/$version"

# Version directories newer than this one: at the next session start the
# version trampoline would move every session back to the newest of them.
version_key() {  # X.Y.Z -> a key that sorts numerically
    local IFS=.
    # shellcheck disable=SC2086
    set -- $1
    printf '%010d%010d%010d' "$((10#$1))" "$((10#$2))" "$((10#$3))"
}
newer=()
if [[ -d "$marketplace/$plugin_name" ]]; then
    for d in "$marketplace/$plugin_name"/*/; do
        d="${d%/}"
        v="${d##*/}"
        [[ "$v" =~ ^[0-9]{1,9}\.[0-9]{1,9}\.[0-9]{1,9}$ ]] || continue
        [[ "$(version_key "$v")" > "$(version_key "$version")" ]] && newer+=("$v")
    done
fi
if ((${#newer[@]})) && ((!force)); then
    die "version ${newer[*]} is already installed in $marketplace/$plugin_name, newer than $version;
the next session start would switch back to it. Nothing was changed.
To roll back to $version, run again with --force: it removes the newer version directories."
fi
put() {  # put MODE SOURCE TARGET
    local tmp="$3.tmp.$$"
    cp -- "$2" "$tmp"
    chmod "$1" "$tmp"
    mv -f -- "$tmp" "$3"
}
for d in "$config" "$marketplace" "$marketplace/.claude-plugin" "$marketplace/$plugin_name" \
    "$version_dir" "$version_dir/.claude-plugin" "$version_dir/hooks"; do
    mkdir -p -- "$d"
done
# Only the plugin's own directories get their modes set; the host's
# configuration directory keeps whatever mode it has.
for d in "$marketplace" "$marketplace/.claude-plugin" "$marketplace/$plugin_name" \
    "$version_dir" "$version_dir/.claude-plugin" "$version_dir/hooks"; do
    chmod 0755 "$d"
done
put 0755 "$binary" "$version_dir/rook"
put 0644 "$plugin_src/.claude-plugin/plugin.json" "$version_dir/.claude-plugin/plugin.json"
put 0644 "$plugin_src/hooks/hooks.json" "$version_dir/hooks/hooks.json"
put 0644 "$plugin_src/CHANGELOG.md" "$version_dir/CHANGELOG.md"
# The slash commands: exactly the plugin's, none left from an earlier copy.
mkdir -p -- "$version_dir/commands"
chmod 0755 "$version_dir/commands"
for f in "$version_dir/commands"/*.md; do
    [[ -e "$f" && ! -e "$plugin_src/commands/${f##*/}" ]] && rm -f -- "$f"
done
for f in "$plugin_src/commands"/*.md; do
    [[ -e "$f" ]] && put 0644 "$f" "$version_dir/commands/${f##*/}"
done
put 0644 "$plugin_src/.claude-plugin/marketplace.json" "$marketplace/.claude-plugin/marketplace.json"
say "assembled $version_dir"
for v in "${newer[@]}"; do
    say "removing the newer version $v ($marketplace/$plugin_name/$v), as --force asked"
    rm -rf -- "${marketplace:?}/$plugin_name/$v"
done

# Register with the host: add the marketplace once, refresh it afterwards;
# install the plugin once, update it afterwards.
# (Each listing is read whole first: a grep that stops early must not turn a
# listing cut short by SIGPIPE into "not there".)
key="$plugin_name@$marketplace_name"
host_claude_prepare
listed="$(host_claude plugin marketplace list 2>/dev/null || true)"
if grep -qw -- "$marketplace_name" <<<"$listed"; then
    host_claude plugin marketplace update "$marketplace_name" ||
        die "'claude plugin marketplace update $marketplace_name' failed"
else
    host_claude plugin marketplace add "$marketplace" ||
        die "'claude plugin marketplace add $marketplace' failed"
fi
listed="$(host_claude plugin list 2>/dev/null || true)"
if host_plugin_listed "$key" <<<"$listed"; then
    host_claude plugin update "$key" --scope user ||
        die "'claude plugin update $key' failed"
else
    host_claude plugin install "$key" --scope user ||
        die "'claude plugin install $key' failed"
fi

# The plugin's state as the host itself lists it: enabled, or enabled now.
listed="$(host_claude plugin list 2>/dev/null || true)"
status="$(host_plugin_field "$key" Status <<<"$listed")"
if ! host_plugin_listed "$key" <<<"$listed"; then
    die "the host does not list $key after installing it ('claude plugin list' shows no such plugin)"
fi
if ! host_status_enabled "$status"; then
    say "the host lists $key with the status '${status:-none}'; enabling it (claude plugin enable $key --scope user)"
    host_claude plugin enable "$key" --scope user ||
        die "'claude plugin enable $key --scope user' failed: the plugin is installed but not enabled, so no hook of it runs.
Check \"enabledPlugins\" in $config/settings.json, then run 'claude plugin enable $key'."
    listed="$(host_claude plugin list 2>/dev/null || true)"
    status="$(host_plugin_field "$key" Status <<<"$listed")"
    host_status_enabled "$status" ||
        die "the host still lists $key with the status '${status:-none}' after 'claude plugin enable $key': no hook of it runs.
Check \"enabledPlugins\" in $config/settings.json and the host's managed settings, then run 'claude plugin list'."
fi

# Where the host runs the plugin from: in place, from the version directory
# (`claude plugin list` names it "Read from"). A host that keeps a copy in its
# plugin cache keeps one of a version it already has on update, so a rebuilt
# program of the same version is put there too.
read_from="$(host_plugin_field "$key" "Read from" <<<"$listed")"
installed="$config/plugins/cache/$marketplace_name/$plugin_name/$version"
if [[ -x "$installed/rook" && -f "$installed/hooks/hooks.json" ]]; then
    rm -rf -- "$installed.tmp.$$"
    cp -R -- "$version_dir" "$installed.tmp.$$"
    rm -rf -- "$installed"
    mv -- "$installed.tmp.$$" "$installed"
    find "$installed" -type d -exec chmod 0755 {} +
    find "$installed" -type f ! -name rook -exec chmod 0644 {} +
    chmod 0755 "$installed/rook"
fi
say "installed $key $version, enabled; the host runs it from ${read_from:-$version_dir}"
say "start a new session (or run /reload-plugins in a running one) to load its hooks and commands"
