# bash completion for vorlax: commands, options (with their underscores), file
# arguments, and serial port names for --serial_port. Plain bash: it needs
# neither the bash-completion package nor compopt, so it can be driven by
# setting COMP_WORDS/COMP_CWORD and calling _vorlax.

# The serial ports offered: those `vorlax ius ports` lists (the first word of
# each line), and the names below that exist, so that the completion works
# without vorlax too; names that are not there are never offered.
_vorlax_program=vorlax
_vorlax_port_patterns=('/dev/ttyUSB*' '/dev/ttyACM*' '/dev/serial/by-id/*')

# The sub-commands of a command path ('' is vorlax itself).
_vorlax_subcommands() {
    case $1 in
    '') echo 'version help bootsetting pack keys test ius inspect' ;;
    bootsetting) echo 'generate display' ;;
    pack) echo 'ota otawithsigning sign digest attach-signature' ;;
    keys) echo 'generate-private-key generate-public-key' ;;
    ius) echo 'serial serial-package ports' ;;
    esac
}

# One image slot's options: _vorlax_slot NAME [activation].
_vorlax_slot() {
    echo "--$1_start_address --$1_version${2:+ --$1_activation} --$1_bin"
}

# The options of a command path; every command and group has --help.
_vorlax_options() {
    local options='--help'
    case $1 in
    '') options+=' --version' ;;
    'bootsetting generate')
        options+=" --public_key_file $(_vorlax_slot bank1 activation) $(_vorlax_slot bank2 activation)"
        options+=" $(_vorlax_slot image_update activation) --strict"
        ;;
    'pack ota') options+=" $(_vorlax_slot app1) $(_vorlax_slot app2) $(_vorlax_slot image_update) --strict" ;;
    'pack otawithsigning')
        options+=" --private_key $(_vorlax_slot app1) $(_vorlax_slot app2) $(_vorlax_slot image_update)"
        options+=' --strict'
        ;;
    'keys generate-public-key') options+=' --private_key --code_file --strict' ;;
    'pack sign') options+=' --private_key --output --strict' ;;
    'pack digest') options+=' --output --message_output' ;;
    'pack attach-signature') options+=' --signature --public_key --output --strict' ;;
    'keys generate-private-key') options+=' --encrypt' ;;
    'ius serial') options+=' --app_start_address --app_version --serial_port --report --progress --watch --count --strict' ;;
    'ius serial-package')
        options+=' --serial_port --slot --public_key --require_signature --device_record --allow_downgrade'
        options+=' --report --progress --watch --count --strict'
        ;;
    'ius ports') options+=' --json' ;;
    inspect)
        options+=' --public_key --bank1_bin --bank2_bin --image_update_bin --app1_bin --app2_bin'
        options+=' --require_signature --device_record --allow_downgrade --json --strict'
        ;;
    esac
    echo "$options"
}

_vorlax_files() {
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_vorlax_ports() {
    local pattern port line listing found=()
    local -A offered=()
    COMPREPLY=()
    # Asked only when it is there, so that no command-not-found handler runs.
    if type -P "$_vorlax_program" >/dev/null && listing=$("$_vorlax_program" ius ports 2>/dev/null </dev/null); then
        while IFS= read -r line; do
            port=${line%% *}
            [[ -n $port ]] && found+=("$port")
        done <<<"$listing"
    fi
    for pattern in "${_vorlax_port_patterns[@]}"; do
        # shellcheck disable=SC2206 # the pattern is meant to be expanded
        for port in $pattern; do
            [[ -e $port ]] && found+=("$port")
        done
    done
    for port in "${found[@]}"; do
        [[ $port == "$1"* && -z ${offered[$port]-} ]] && COMPREPLY+=("$port") && offered[$port]=1
    done
    # A port under another name, such as the device emulator's link.
    ((${#COMPREPLY[@]})) || _vorlax_files "$1"
}

# Completes the value of option $1; fails when $1 takes no value.
_vorlax_value() {
    case $1 in
    --serial_port) _vorlax_ports "$2" ;;
    *_bin | --public_key_file | --private_key | --code_file | --public_key | --output | --message_output | --signature | --device_record | --report)
        _vorlax_files "$2"
        ;;
    *_activation) mapfile -t COMPREPLY < <(compgen -W 'yes' -- "$2") ;;
    --slot) mapfile -t COMPREPLY < <(compgen -W 'app1 app2 image_update' -- "$2") ;;
    --progress) mapfile -t COMPREPLY < <(compgen -W 'text json' -- "$2") ;;
    --count) COMPREPLY=() ;; # a number: nothing to offer
    *_start_address | *_version) COMPREPLY=() ;; # a hex value text: nothing to offer
    *) return 1 ;;
    esac
}

_vorlax() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits --option=value at the '='.
    if [[ $cur == = ]]; then
        cur=''
    elif [[ $prev == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local path='' used=' ' word subcommands i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        subcommands=$(_vorlax_subcommands "$path")
        if [[ $word == --* ]]; then
            used+="$word "
        elif [[ -n $subcommands && " $subcommands " == *" $word "* ]]; then
            path=${path:+$path }$word
        fi
    done

    COMPREPLY=()
    if [[ $prev == -* ]] && _vorlax_value "$prev" "$cur"; then
        return 0
    fi
    if [[ $cur == -* ]]; then
        local option offered=()
        for option in $(_vorlax_options "$path"); do
            # --serial_port may be given once per device.
            [[ $option != --serial_port && $used == *" $option "* ]] || offered+=("$option")
        done
        mapfile -t COMPREPLY < <(compgen -W "${offered[*]}" -- "$cur")
        return 0
    fi
    subcommands=$(_vorlax_subcommands "$path")
    if [[ -n $subcommands ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
        return 0
    fi
    case $path in
    help)
        local groups=()
        for word in $(_vorlax_subcommands ''); do
            [[ -n $(_vorlax_subcommands "$word") ]] && groups+=("$word")
        done
        mapfile -t COMPREPLY < <(compgen -W "${groups[*]}" -- "$cur")
        ;;
    version | test | 'ius ports') ;;
    *) _vorlax_files "$cur" ;;
    esac
}

complete -o filenames -F _vorlax vorlax
