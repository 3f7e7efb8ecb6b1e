# bash completion for pellmar-cli: its commands, each command's options (read from the program's
# own help, so they stay true), port names, files, and printer names from 'pellmar-cli list'.

# The printers found, one display name a line; --device paths already typed are asked too.
_pellmar_cli_printers() {
    local program=$1 i
    shift
    local -a args=("$@") devices=()
    for ((i = 0; i + 1 < ${#args[@]}; i++)); do
        [[ ${args[i]} == --device ]] && devices+=(--device "${args[i + 1]}")
    done
    timeout 10 "$program" list "${devices[@]}" 2>/dev/null | cut -f2
}

# Adds to COMPREPLY the lines of $2 that start with $1, each quoted for the shell.
_pellmar_cli_add_lines() {
    local cur=$1 line
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
    done <<<"$2"
}

# COMPREPLY from compgen's words, one a line (file names may hold spaces).
_pellmar_cli_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

_pellmar_cli() {
    local cur prev words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n : cur prev words cword
    else
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
    local program=${words[0]}
    COMPREPLY=()

    if ((cword == 1)); then
        local commands
        commands=$("$program" --help 2>/dev/null |
            awk '/^Commands:/ { inside = 1; next } inside && /^  [a-z]/ { print $1; next } { inside = 0 }')
        _pellmar_cli_reply -W "$commands --help --version" -- "$cur"
        return
    fi

    local command=${words[1]}
    case $prev in
        --printer)
            _pellmar_cli_add_lines "$cur" "$(_pellmar_cli_printers "$program" "${words[@]:2}")"
            return ;;
        --device) _pellmar_cli_reply -f -- "$cur"; compopt -o filenames 2>/dev/null; return ;;
        --parity) _pellmar_cli_reply -W "none even odd" -- "$cur"; return ;;
        --data) _pellmar_cli_reply -W "7 8" -- "$cur"; return ;;
        --stop) _pellmar_cli_reply -W "1 2" -- "$cur"; return ;;
        --baud) _pellmar_cli_reply -W "1200 2400 4800 9600 19200 38400 57600 115200" -- "$cur"; return ;;
        --pace-ms | --port | --idle-timeout | --count) return ;;
    esac

    if [[ $cur == -* ]]; then
        local options
        options=$("$program" "$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
        _pellmar_cli_reply -W "$options --help" -- "$cur"
        return
    fi
    case $command in
        port) _pellmar_cli_reply -W "COM1: COM2: LPT1: LPT2:" -- "$cur" ;;
        handshake) _pellmar_cli_reply -W "LPT1: LPT2:" -- "$cur" ;;
        send)
            if ((cword == 2)); then
                _pellmar_cli_reply -A hostname -- "$cur"
            else
                _pellmar_cli_reply -f -- "$cur"; compopt -o filenames 2>/dev/null
            fi ;;
        *) _pellmar_cli_reply -f -- "$cur"; compopt -o filenames 2>/dev/null ;;
    esac
    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$cur"
    return 0
}

complete -F _pellmar_cli pellmar-cli
