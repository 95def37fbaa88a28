# Bash completion for hubrik-cli. Installed into bash-completion's directory, or source it.

_hubrik_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
        -h)
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
            return
            ;;
        -p)
            mapfile -t COMPREPLY < <(compgen -W "5500" -- "$cur")
            return
            ;;
        --client-version)
            mapfile -t COMPREPLY < <(compgen -W "1.20" -- "$cur")
            return
            ;;
        --name | --send | --expect | --wait)
            # Free text or a number: nothing sensible to offer.
            COMPREPLY=()
            return
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "-h -p --name --client-version --send --expect
        --wait --help --version" -- "$cur")
}

complete -F _hubrik_cli hubrik-cli
