#!/usr/bin/env bash
# Static analysis of the project's own code: clang-format (formatting),
# clang-tidy (.clang-tidy) and cppcheck (.cppcheck-suppressions) for the
# C++, shellcheck (.shellcheckrc) for every shell script and flake8
# (.flake8) for every Python file. Exits non-zero on any finding of any of
# them; every tool runs, so one pass shows all findings. Needs the Debian
# packages clang-format, clang-tidy, cppcheck, shellcheck and flake8, and
# what a host build needs (tools/deps.sh).
#
# clang-tidy and cppcheck take their compile flags from the compile database
# of a host build configured here in build/lint (configured only, not built:
# the code needs no generated files).
#
# Usage: bash stages/lint.sh (no arguments)
set -uo pipefail
source "$(dirname "$0")/../tools/options.sh"
takes_no_arguments "$@"
cd "$(dirname "$0")/.." || exit 1
root=$PWD

build_dir=build/lint
jobs=$(nproc)
# The program, its tests and its benchmarks. fuzz/ is a clang-only part of
# the build (preset fuzz), outside the host build's compile database; it is
# only checked for formatting.
own_dirs=(serial_dev netapi app tests bench)

failed=()

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: clean ($((SECONDS - start)) s)"
    return 0
  fi
  echo "=== $name: FAILED ($((SECONDS - start)) s)"
  failed+=("$name")
  return 1
}

# Every tracked script of a language, NUL-separated: those whose name ends
# in .EXTENSION and those whose first line names one of INTERPRETERS (an
# extended regular expression), such as .ci/run.
tracked_scripts() {
  local extension=$1 interpreters=$2 file
  while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    if [[ $file == *."$extension" ]] ||
      head -n 1 "$file" | grep -qaE "^#!.*[/ ]($interpreters)( |\$)"; then
      printf '%s\0' "$file"
    fi
  done < <(git ls-files -z)
}

# Bash and the emulated board's POSIX shell scripts.
run_shellcheck() {
  tracked_scripts sh 'bash|sh' | xargs -0 shellcheck --format=gcc
}

# pyflakes' checks (unused and undefined names) and the code style.
run_flake8() {
  tracked_scripts py 'python3?' | xargs -0 flake8
}

# Every tracked C++ source and header, fuzz/ included.
check_format() {
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
}

configure() {
  mkdir -p "$build_dir"
  cmake --preset host -B "$build_dir" >"$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log"; return 1; }
}

# The project's own translation units in the compile database.
own_sources() {
  python3 - "$build_dir/compile_commands.json" "$root" "${own_dirs[@]}" <<'EOF'
import json, os, sys
database, root, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
prefixes = tuple(os.path.join(root, d) + os.sep for d in dirs)
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(prefixes):
        print(path)
EOF
}

# One clang-tidy per translation unit, in parallel; each unit's findings are
# kept apart and shown together at the end.
run_clang_tidy() {
  local logs=$build_dir/clang-tidy
  rm -rf "$logs"
  mkdir -p "$logs"
  local sources
  sources=$(own_sources) || return 1
  [ -n "$sources" ] || { echo "no sources in $build_dir/compile_commands.json"; return 1; }
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  printf '%s\n' "$sources" | xargs -P "$jobs" -I{} bash -c '
    log="$2/$(echo "${1#"$3"/}" | tr / _).log"
    clang-tidy -p "$4" --quiet "$1" >"$log" 2>&1 || mv "$log" "$log.failed"' \
    _ {} "$logs" "$root" "$build_dir"
  local failures=("$logs"/*.failed)
  [ -e "${failures[0]}" ] || return 0
  # Drop the compiler's "N warnings generated." counts: they include the
  # suppressed warnings of system headers.
  grep -hv ' warnings\? generated\.$' "${failures[@]}"
  return 1
}

run_cppcheck() {
  local filters=()
  for dir in "${own_dirs[@]}"; do filters+=("--file-filter=$root/$dir/*"); done
  cppcheck --project="$root/$build_dir/compile_commands.json" "${filters[@]}" \
    --std=c++17 --library=posix --library=googletest \
    --enable=warning,style,performance,portability \
    --inline-suppr --suppressions-list=.cppcheck-suppressions \
    --error-exitcode=1 --quiet -j "$jobs" --template=gcc
}

stage "clang-format" check_format
stage "shellcheck" run_shellcheck
stage "flake8" run_flake8
# Without a fresh compile database the analysers would check stale flags.
if stage "configure host build ($build_dir)" configure; then
  stage "clang-tidy" run_clang_tidy
  stage "cppcheck" run_cppcheck
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: findings in: ${failed[*]}"
  exit 1
fi
echo "lint: clean"
