# Bash completion for hubrik-cli. Installed into bash-completion's directory, or source it.

# "hubrik-cli admin ...": the admin options, then a command, then that command's options.
_hubrik_cli_admin() {
    local cur=$1 prev=$2
    case $prev in
        --socket | --binary)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --timeout | --reason | --for | --deadline | --notice)
            COMPREPLY=()
            return
            ;;
    esac
    local commands="clients kick ban unban bans reload limits set drain undrain stats upgrade"
    local command="" word
    for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
        if [[ " $commands " == *" $word "* ]]; then
            command=$word
            break
        fi
    done
    local options="--socket --json --timeout --help"
    case $command in
        "")
            mapfile -t COMPREPLY < <(compgen -W "$commands $options" -- "$cur")
            return
            ;;
        kick) options+=" --reason" ;;
        ban) options+=" --for --reason --force" ;;
        drain) options+=" --deadline --notice" ;;
        upgrade) options+=" --binary" ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        COMPREPLY=()
    fi
}

_hubrik_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    if ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[1]} == admin ]]; then
        _hubrik_cli_admin "$cur" "$prev"
        return
    fi
    case $prev in
        -H | --host)
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
            return
            ;;
        -p | --port)
            mapfile -t COMPREPLY < <(compgen -W "5500" -- "$cur")
            return
            ;;
        --client-version)
            mapfile -t COMPREPLY < <(compgen -W "1.20" -- "$cur")
            return
            ;;
        --type)
            mapfile -t COMPREPLY < <(compgen -W "SM" -- "$cur")
            return
            ;;
        --name | --send | --expect | --wait)
            # Free text or a number: nothing sensible to offer.
            COMPREPLY=()
            return
            ;;
    esac
    local words="-H --host -p --port --name --client-version --type --send --expect --wait
        -h --help --version"
    # "admin" is a word of its own, first on the line.
    ((COMP_CWORD == 1)) && words+=" admin"
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _hubrik_cli hubrik-cli
