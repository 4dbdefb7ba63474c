# shellcheck shell=bash
# Sourced by the project's shell tools before they change directory: the
# options that every one of them takes. A tool's header comment, from its
# second line to the first line that is no comment, is its manual.
#
#   help_when_asked "$@"      shows the manual and exits 0 for -h or --help
#   takes_no_arguments "$@"   the same; anything else is refused with one line

# The header comment of the tool that is running, without the comment marks.
tool_manual() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

help_when_asked() {
  case "${1:-}" in
    -h | --help) tool_manual; exit 0 ;;
  esac
}

takes_no_arguments() {
  help_when_asked "$@"
  [ $# -eq 0 ] && return 0
  local name
  name=$(basename "$0")
  case "$1" in
    -*) echo "$name: unknown option '$1' (see --help)" >&2 ;;
    *) echo "$name: takes no arguments, got '$1' (see --help)" >&2 ;;
  esac
  exit 2
}
