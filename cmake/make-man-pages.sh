#!/bin/sh
# Writes the manual pages of orvalo and of each of its commands into OUT_DIR/man1, made by
# help2man from the real --help output of the built binary: orvalo.1, and orvalo-<command>.1
# for every command the root's help lists (so a new command gets its page without edits).
# Besides the help, each page carries the sections written once elsewhere: ENVIRONMENT (and
# the exit statuses of train and server) from the README's tables (cmake/man-sections.py),
# FILES from docs/man/common.h2m, and EXIT STATUS and EXAMPLES from docs/man/<page>.h2m.
#
#   make-man-pages.sh HELP2MAN ORVALO OUT_DIR VERSION SOURCE_DIR PYTHON
set -eu
help2man=$1
orvalo=$2
out=$3/man1
version=$4
source_dir=$5
python=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/orvalo*.1  # a command that is gone takes its page along
export LC_ALL=C.UTF-8

# help2man runs the program it is given with --help; each page gets a small program that runs
# `orvalo [COMMAND] --help` without the proxy block printed before the help.
wrapper() {
  cat >"$work/$1" <<WRAPPER
#!/bin/sh
"$orvalo" $2 "\$@" | sed '1,/^https_proxy:/d'
WRAPPER
  chmod +x "$work/$1"
}

page() {  # NAME COMMAND DESCRIPTION
  wrapper "$1" "$2"
  "$python" "$source_dir/cmake/man-sections.py" "$source_dir/README.md" "$1" "$work/$1.h2m"
  # help2man sets its own locale (LC_ALL is not enough): without a UTF-8 one, every text
  # outside ASCII of the help would become "?".
  "$help2man" --locale=C.UTF-8 --no-info --no-discard-stderr --section=1 \
    --version-string="$version" --name="$3" \
    --include="$work/$1.h2m" --opt-include="$source_dir/docs/man/$1.h2m" \
    --include="$source_dir/docs/man/common.h2m" \
    --output="$out/$1.1" "$work/$1"
}

"$orvalo" --help | sed '1,/^https_proxy:/d' >"$work/root-help"
page orvalo "" "$(head -n 1 "$work/root-help")"

# The commands: the lines of the "Subcommands:" section, "  NAME   short text".
sed -n '/^Subcommands:/,$p' "$work/root-help" | sed -n 's/^  \([a-z][a-z0-9-]*\)  *\(.*\)$/\1 \2/p' |
  while read -r command text; do
    page "orvalo-$command" "$command" "$text"
  done
