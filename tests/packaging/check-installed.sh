#!/usr/bin/env bash
# Checks an installed Pellmar: every file of installed-files.txt is there, the installed
# pellmar-cli gives its version and lists an emulated printer (run from the installed
# pellmar-printer-emu), and the installed bash completion offers commands and printer names.
# Usage: check-installed.sh PREFIX VERSION [gui] [man]
#   (gui: the desktop application is built; man: the man pages are built)
set -euo pipefail
prefix=$1 version=$2
shift 2
here=$(dirname "$0")
kinds=" all $* "
[[ $kinds == *" gui "* && $kinds == *" man "* ]] && kinds+="gui+man "
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# The file list.
while read -r kind path; do
    [[ -z $kind || $kind == \#* || $kinds != *" $kind "* ]] && continue
    [[ -f $prefix/$path ]] || fail "$prefix/$path is not installed"
done <"$here/installed-files.txt"

# The installed programs: their version, and the list with one emulated printer attached.
got=$("$prefix/bin/pellmar-cli" --version)
[[ $got == "Pellmar $version" ]] || fail "pellmar-cli --version says '$got', not 'Pellmar $version'"
got=$("$prefix/bin/pellmar-printer-emu" --version)
[[ $got == "Pellmar $version" ]] || fail "pellmar-printer-emu --version says '$got'"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmar-installed.XXXXXX")
emu_pid=""
cleanup() {
    [[ -n $emu_pid ]] && kill -TERM "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
"$prefix/bin/pellmar-printer-emu" --text1 Acme --text3 "Laser 9" --link "$work/lp" \
    >"$work/emu.out" 2>"$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
    [[ -e $work/lp ]] && break
    sleep 0.1
done
got=$(PELLMAR_DEVICES=$work/lp "$prefix/bin/pellmar-cli" list 2>"$work/list.err") ||
    fail "pellmar-cli list failed: $(cat "$work/list.err")"
[[ $got == *$'0\tAcme Laser 9\t'"$work/lp"* ]] ||
    fail "pellmar-cli list did not show the emulated printer; it said: $got"

# The bash completion, run as bash would run it (bash-completion's helpers may be absent).
complete_words() {  # complete_words WORD... : what the completion offers for the last word
    PATH="$prefix/bin:$PATH" bash -c '
        source "$0"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _pellmar_cli
        printf "%s\n" "${COMPREPLY[@]}"' \
        "$prefix/share/bash-completion/completions/pellmar-cli" "$@"
}
got=$(complete_words pellmar-cli fl)
[[ $got == flash ]] || fail "completing 'pellmar-cli fl' gave '$got'"
got=$(complete_words pellmar-cli flash --pa)
[[ $got == --pace-ms ]] || fail "completing 'pellmar-cli flash --pa' gave '$got'"
touch "$work/update 1.fla"
got=$(complete_words pellmar-cli flash "$work/upd")
[[ $got == "$work/update 1.fla" ]] || fail "completing a file name with a space gave '$got'"
got=$(complete_words pellmar-cli flash f.fla --device "$work/lp" --printer Ac)
[[ $got == 'Acme\ Laser\ 9' ]] || fail "completing a printer name gave '$got'"

if ((failures)); then
    exit 1
fi
echo "The installation in $prefix holds every file, and its programs and completion work."
