# bash completion for ruz3iva, zev3era, plkdump and plkrun: their options, and files by kind
# (objects and archives, modules, import libraries, C sources, shared libraries). Installed as
# share/bash-completion/completions/<program>, one copy under each program's name; it can also
# be read by hand: `. completions/ruz3iva.bash`.

# Adds to COMPREPLY the folders and the files whose names end in one of the given suffixes that
# begin with $1.
_plk_complete_files() {
    local cur=$1 suffix
    shift
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$cur"))
    for suffix; do
        COMPREPLY+=($(compgen -f -X "!*$suffix" -- "$cur"))
    done
}

# Adds to COMPREPLY the words of $2 that begin with $1.
_plk_complete_words() {
    local IFS=$' \t\n'
    COMPREPLY+=($(compgen -W "$2" -- "$1"))
}

# A response file (@file) stands for words of any kind.
_plk_complete_response_file() {
    local cur=$1
    [[ $cur == @* ]] || return 1
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -P @ -f -- "${cur#@}"))
    return 0
}

_ruz3iva() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    _plk_complete_response_file "$cur" && return
    case $prev in
        -o | -1 | -P) _plk_complete_files "$cur" .plk .so; return ;;
        -I | -Y) _plk_complete_files "$cur" .a; return ;;
        -D | -E | -X) return 0 ;;  # free text
    esac
    local word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            --show-dep | --show-exp | --show-unres)
                # Listings take modules only.
                _plk_complete_files "$cur" .plk .so
                return ;;
        esac
    done
    if [[ $cur == -* ]]; then
        _plk_complete_words "$cur" "-o -P -I -Y -D -E -X -U -V -g -1 -h --help --version
            --show-dep --show-exp --show-unres"
        return
    fi
    # Inputs: objects and archives, or the module an import library is made for.
    _plk_complete_files "$cur" .o .a .plk .so
}

_zev3era() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    _plk_complete_response_file "$cur" && return
    case $prev in
        -o) _plk_complete_files "$cur" .c; return ;;
    esac
    if [[ $cur == -* ]]; then
        _plk_complete_words "$cur" "-o -h --help --version --"
        return
    fi
    _plk_complete_files "$cur" .plk .so
}

_plkdump() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]}
    _plk_complete_response_file "$cur" && return
    if [[ $cur == -* ]]; then
        _plk_complete_words "$cur" "-r --relocations --json -h --help --version --"
        return
    fi
    _plk_complete_files "$cur" .plk .so
}

_plkrun() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == -l ]]; then
        _plk_complete_files "$cur" .so '.so.*'
        return
    fi
    # After the module come its exports, as plkdump lists them (arguments after colons are
    # numbers: nothing to offer).
    local word skip=
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ -n $skip ]]; then
            skip=
        elif [[ $word == -l ]]; then
            skip=1
        elif [[ $word != -* ]]; then
            [[ $cur == *:* ]] && return 0
            local exports
            exports=$(plkdump -- "$word" 2>/dev/null |
                awk '/^exports \(/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside { print $2 }')
            _plk_complete_words "$cur" "$exports"
            return 0
        fi
    done
    if [[ $cur == -* ]]; then
        _plk_complete_words "$cur" "-v -l -h --help --version"
        return
    fi
    _plk_complete_files "$cur" .plk .so
}

complete -F _ruz3iva ruz3iva
complete -F _zev3era zev3era
complete -F _plkdump plkdump
complete -F _plkrun plkrun
