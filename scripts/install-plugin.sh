#!/usr/bin/env bash
# Installs rook into the assistant host (`claude`) as the plugin "tyx" of the
# local marketplace "vantrel":
#   1. builds the program (build/plugin, Release), unless --binary names one;
#   2. assembles the marketplace in <config>/vantrel-marketplace, with the
#      version directory tyx/<version>/ holding the executable, the plugin
#      manifest, the hook manifest and CHANGELOG.md;
#   3. registers the marketplace with the host and installs (or updates) the
#      plugin through `claude plugin ...`, which copies the version directory
#      into its plugin cache, <config>/plugins/cache/vantrel/tyx/<version>/.
# <config> is CLAUDE_CONFIG_DIR, else $HOME/.claude. Running it again changes
# nothing; a newer version lands beside the older ones. Nothing outside
# <config> and the build directory is written, and no other plugin or setting
# is touched.
#
#   bash scripts/install-plugin.sh [--binary PATH] [--plugin-dir DIR]
#
#   --binary PATH     install this rook executable instead of building one
#   --plugin-dir DIR  take the plugin files from DIR (default: plugin/)
set -euo pipefail

# Every file this script and the host's install step create is at most
# 0755/0644, whatever the caller's umask; modes are also set explicitly below.
umask 022

root="$(cd "$(dirname "$0")/.." && pwd)"
binary=""
plugin_src="$root/plugin"
marketplace_name="vantrel"
plugin_name="tyx"

die() { printf 'install-plugin: %s\n' "$*" >&2; exit 1; }
say() { printf 'install-plugin: %s\n' "$*"; }

while (($#)); do
    case "$1" in
        --binary) (($# >= 2)) || die "--binary needs a path"; binary="$2"; shift 2 ;;
        --binary=*) binary="${1#--binary=}"; shift ;;
        --plugin-dir) (($# >= 2)) || die "--plugin-dir needs a directory"; plugin_src="$2"; shift 2 ;;
        --plugin-dir=*) plugin_src="${1#--plugin-dir=}"; shift ;;
        -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument: $1 (see --help)" ;;
    esac
done

# The host first: without it there is nothing to install into.
if ! command -v claude >/dev/null 2>&1; then
    die "the assistant host 'claude' is not installed (not found on PATH).
Install Claude Code first, then run this script again. Nothing was changed."
fi

if [[ -n "${CLAUDE_CONFIG_DIR:-}" ]]; then
    config="$CLAUDE_CONFIG_DIR"
else
    [[ -n "${HOME:-}" ]] || die "neither CLAUDE_CONFIG_DIR nor HOME is set"
    config="$HOME/.claude"
fi

# The plugin's files, and the version they all agree on.
for f in .claude-plugin/plugin.json .claude-plugin/marketplace.json hooks/hooks.json CHANGELOG.md; do
    [[ -f "$plugin_src/$f" ]] || die "missing plugin file: $plugin_src/$f"
done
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
put 0644 "$plugin_src/.claude-plugin/marketplace.json" "$marketplace/.claude-plugin/marketplace.json"
say "assembled $version_dir"

# Register with the host: add the marketplace once, refresh it afterwards;
# install the plugin once, update it afterwards.
# (Each listing is read whole first: a grep that stops early must not turn a
# listing cut short by SIGPIPE into "not there".)
listed="$(claude plugin marketplace list 2>/dev/null || true)"
if grep -qw -- "$marketplace_name" <<<"$listed"; then
    claude plugin marketplace update "$marketplace_name" ||
        die "'claude plugin marketplace update $marketplace_name' failed"
else
    claude plugin marketplace add "$marketplace" ||
        die "'claude plugin marketplace add $marketplace' failed"
fi
listed="$(claude plugin list 2>/dev/null || true)"
if grep -q -- "$plugin_name@$marketplace_name" <<<"$listed"; then
    claude plugin update "$plugin_name@$marketplace_name" --scope user ||
        die "'claude plugin update $plugin_name@$marketplace_name' failed"
else
    claude plugin install "$plugin_name@$marketplace_name" --scope user ||
        die "'claude plugin install $plugin_name@$marketplace_name' failed"
fi

# The host's copy: where the version trampoline and the hooks look for it.
installed="$config/plugins/cache/$marketplace_name/$plugin_name/$version"
if [[ -x "$installed/rook" && -f "$installed/hooks/hooks.json" ]]; then
    # The host's update keeps a cached copy of a version it already has, so a
    # rebuilt program of the same version is put there here.
    put 0755 "$version_dir/rook" "$installed/rook"
    put 0644 "$version_dir/.claude-plugin/plugin.json" "$installed/.claude-plugin/plugin.json"
    put 0644 "$version_dir/hooks/hooks.json" "$installed/hooks/hooks.json"
    put 0644 "$version_dir/CHANGELOG.md" "$installed/CHANGELOG.md"
    # Group- or world-writable files would be refused; keep the copy's modes
    # what they are in the marketplace, whatever the host's copy did.
    find "$installed" -type d -exec chmod 0755 {} +
    find "$installed" -type f ! -name rook -exec chmod 0644 {} +
    chmod 0755 "$installed/rook"
    say "installed $plugin_name@$marketplace_name $version in $installed"
    say "start a new session (or run /reload-plugins in a running one) to load its hooks"
else
    die "the host reported success, but $installed/rook is missing;
see 'claude plugin list' and the host's plugin directory $config/plugins"
fi
