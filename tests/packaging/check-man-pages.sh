#!/usr/bin/env bash
# Checks that each program's man page and its --help name the same options: an option added to
# the program but not to its page (or the other way round) fails the check. For pellmar-cli the
# help of every command counts too.
# Usage: check-man-pages.sh MANDIR PROGRAM...
set -euo pipefail
mandir=$1
shift
failures=0

options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

help_text() {  # help_text PROGRAM: its --help, and every command's --help after it
    local program=$1 command
    env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help
    for command in $("$program" --help | awk '/^Commands:/ { inside = 1; next }
                                           inside && /^  [a-z]/ { print $1; next }
                                           { inside = 0 }'); do
        "$program" "$command" --help
    done
}

for program in "$@"; do
    name=$(basename "$program")
    page=$mandir/$name.1.gz
    if [[ ! -f $page ]]; then
        echo "FAILED: $name has no man page $page" >&2
        failures=$((failures + 1))
        continue
    fi
    in_help=$(help_text "$program" | options)
    in_page=$(zcat "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g' | options)
    if [[ $in_help != "$in_page" ]]; then
        echo "FAILED: $name: --help and the man page name different options:" >&2
        diff <(echo "$in_help") <(echo "$in_page") | sed -n 's/^</  only in --help:/p; s/^>/  only in the man page:/p' >&2
        failures=$((failures + 1))
    else
        echo "$name: the man page and --help name the same $(wc -l <<<"$in_help") options"
    fi
    [[ $(zcat "$page" | sed -n '/^\.SH NAME/{n;p;q}') == "$name "* ]] ||
        { echo "FAILED: $name: the page's NAME does not start with $name" >&2; failures=$((failures + 1)); }
done
exit $((failures > 0))
