# Sourced by scripts/install-plugin.sh and scripts/uninstall-plugin.sh, which
# define `die`: the assistant host's configuration directory and its
# `claude plugin ...` commands.
#
# `host_config` sets `config` to CLAUDE_CONFIG_DIR, else $HOME/.claude, as an
# absolute path; a relative CLAUDE_CONFIG_DIR is exported absolute, so that
# the host's commands, run elsewhere, use the same directory.
#
# `host_claude ARGS...` runs `claude ARGS...` from an empty temporary
# directory of its own (removed when the script exits): the host reads
# <working directory>/.claude/settings.json as a project's settings, and a
# plugin command run from a project (or from the home directory, where that
# file is ~/.claude/settings.json) would read and change that project's
# settings.
#
# `host_plugin_listed KEY` and `host_plugin_field KEY FIELD` read a listing of
# `claude plugin list` on standard input: whether it lists the plugin KEY
# (NAME@MARKETPLACE), and the value of KEY's line "FIELD: value" ("Version",
# "Status", "Read from"). `host_status_enabled STATUS` says whether such a
# status says enabled ("✔ enabled", not "✘ disabled").

host_config() {
    if [[ -n "${CLAUDE_CONFIG_DIR:-}" ]]; then
        config="$CLAUDE_CONFIG_DIR"
        [[ "$config" == /* ]] || config="$PWD/$config"
        export CLAUDE_CONFIG_DIR="$config"
    else
        [[ -n "${HOME:-}" ]] || die "neither CLAUDE_CONFIG_DIR nor HOME is set"
        config="$HOME/.claude"
        [[ "$config" == /* ]] || config="$PWD/$config"
    fi
}

host_workdir=""
host_claude() {
    if [[ -z "$host_workdir" || ! -d "$host_workdir" ]]; then
        die "no working directory for the host's commands (host_claude_prepare was not run)"
    fi
    (cd -- "$host_workdir" && claude "$@")
}

# Makes the empty working directory; call it once, in the script itself (not
# in a subshell), before the first host_claude.
host_claude_prepare() {
    host_workdir="$(mktemp -d "${TMPDIR:-/tmp}/rook-host.XXXXXXXX")" ||
        die "cannot make a temporary directory for the host's commands"
    trap 'rm -rf -- "$host_workdir"' EXIT
}

# A line of a listing without its leading blanks and marker ("❯ ").
host_plugin_awk='{ line = $0; sub(/^[^[:alnum:]]*/, "", line); sub(/[[:space:]]+$/, "", line) }'

host_plugin_listed() {  # host_plugin_listed KEY < listing
    awk -v key="$1" "$host_plugin_awk"' line == key { found = 1 } END { exit !found }'
}

host_plugin_field() {  # host_plugin_field KEY FIELD < listing
    awk -v key="$1" -v field="$2" "$host_plugin_awk"'
        line == key { mine = 1; next }
        mine && index(line, field ":") == 1 {
            value = substr(line, length(field) + 2); sub(/^[[:space:]]+/, "", value)
            print value; mine = 0
        }
        mine && (line == "" || (index(line, "@") && !index(line, ":"))) { mine = 0 }'
}

host_status_enabled() {  # host_status_enabled STATUS
    [[ "$1" =~ (^|[^[:alpha:]])enabled ]]
}
