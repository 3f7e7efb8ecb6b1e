#!/usr/bin/env bash
# Writes a program's man page from the program itself: help2man turns its --help and --version
# into the page, an include file adds the sections that help cannot hold (examples, files, see
# also), and for a program with commands (pellmar-cli) every command's own --help becomes a
# section of its own. The page is written gzip-compressed, as Debian ships man pages.
# Usage: scripts/man-page.sh PROGRAM INCLUDE.h2m "one-line summary" OUTPUT.1.gz
set -euo pipefail
program=$1 include=$2 summary=$3 output=$4
name=$(basename "$program" .exe)
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmar-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The help must come without a display: the man page is built on machines that have none.
run() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$program" "$@"; }

# The commands listed under "Commands:" in the program's help, one a line.
commands() {
    run --help | awk '/^Commands:/ { inside = 1; next }
                      inside && /^  [a-z]/ { print $1; next }
                      inside { inside = 0 }'
}

# One command's --help as man(7) text: the usage line becomes the subsection's title, option
# lines become tagged paragraphs, other indented lines are kept as they are.
command_section() {
    run "$1" --help | awk '
        function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); sub(/^[.\047]/, "\\\\&&", s); return s }
        NR == 1 { sub(/^Usage: /, ""); title = $0; next }
        title != "" && /^          +[^ ]/ { sub(/^ +/, " "); title = title $0; next }
        title != "" { print ".SS"; print esc(title); print ".PP"; title = "" }
        /^$/ { print ".PP"; option = 0; next }
        /^  -/ {
            line = substr($0, 3); text = ""
            if (match(line, /   */)) { text = substr(line, RSTART + RLENGTH); line = substr(line, 1, RSTART - 1) }
            split(line, words, " "); rest = substr(line, length(words[1]) + 2)
            print ".TP"; print "\\fB" esc(words[1]) "\\fR" (rest == "" ? "" : " \\fI" esc(rest) "\\fR")
            if (text != "") print esc(text)
            option = 1; next
        }
        option && /^    +[^ ]/ { sub(/^ +/, ""); print esc($0); next }
        /^  / { print ".RS"; print ".nf"; print esc(substr($0, 3)); print ".fi"; print ".RE"; next }
        { option = 0; print esc($0) }'
}

cp "$include" "$work/include.h2m"
if run --help | grep -q '^Commands:'; then
    {
        echo "[COMMANDS]"
        for command in $(commands); do command_section "$command"; done
    } >>"$work/include.h2m"
fi
version=$(run --version | head -n 1 | awk '{ print $NF }')
help2man --no-info --no-discard-stderr --section=1 --name="$summary" \
    --version-string="$name (Pellmar) $version" --include="$work/include.h2m" \
    --output="$work/$name.1" "$program"
gzip -9 -n -c "$work/$name.1" >"$output"
