# bash completion for dova: the conventional options, the command words
# of the other interface, and file names (compressed ones where an option
# or command word asks for them).

_dova() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    case $prev in
        -T|--threads)
            COMPREPLY=($(compgen -W "0 1 2 4 8 16 32 64" -- "$cur"))
            return ;;
        -M|--memlimit)
            COMPREPLY=($(compgen -W "64m 256m 1g" -- "$cur"))
            return ;;
        -o|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-z --compress -d --decompress --uncompress -t --test
            -l --list -c --stdout -o --output -k --keep --rm -r --recursive -f --force
            -T --threads -M --memlimit -q --quiet -v --verbose -h --help -V --version
            -window: -threads: -memlimit: -nocheck --no-check -exact --" -- "$cur"))
        [[ ${COMPREPLY[0]} == *: ]] && compopt -o nospace 2>/dev/null
        return
    fi

    # The first operand decides the interface: offer the command words
    # there, and compressed files where they are what is read.
    local i word first="" want_compressed=""
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            -o|-T|-M|--output|--threads|--memlimit) ((i++)); continue ;;
            --decompress|--uncompress|--test|--list) want_compressed=1 ;;
            --*|*:*) ;;
            -*[dtl]*) want_compressed=1 ;;  # a cluster of short options
        esac
        [[ $word != -* && -z $first ]] && first=$word
    done
    if [[ -z $first ]]; then
        COMPREPLY=($(compgen -W "c d t h l" -- "$cur"))
    fi
    case ${first,,} in
        d*|t*|l*) [[ ${#first} -eq 1 ]] && want_compressed=1 ;;
    esac
    local IFS=$'\n'
    if [[ -n $want_compressed ]]; then
        COMPREPLY+=($(compgen -f -X '!*.dova' -- "$cur") $(compgen -f -X '!*.tdova' -- "$cur")
                    $(compgen -d -- "$cur"))
    else
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
} && complete -F _dova dova
