# Sourced by the project's scripts: `answer_help "$0" "$@"` prints the
# script's header comment (the lines after the first that begin with "#",
# its usage) and exits 0 when any argument is -h or --help, before the script
# does anything else; `refuse_argument "$0" ARG` prints that an argument is
# unknown and exits 2.

script_usage() {  # script_usage SCRIPT
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"
}

answer_help() {  # answer_help SCRIPT ARGS...
    local script="$1" arg
    shift
    for arg in "$@"; do
        case "$arg" in
            -h | --help) script_usage "$script"; exit 0 ;;
        esac
    done
}

refuse_argument() {  # refuse_argument SCRIPT ARG
    printf '%s: unknown argument: %s (see --help)\n' "${1##*/}" "$2" >&2
    exit 2
}
