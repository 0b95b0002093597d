#!/bin/bash
# Drives vorlax's bash completion the way bash does for a few typical command
# lines: sets COMP_WORDS/COMP_CWORD, calls the completion function and compares
# COMPREPLY (sorted) with what should be offered.
# Usage: tests/docs/completion_test.sh <completion file>           the typical lines below
#        tests/docs/completion_test.sh <completion file> --lines   completes each line of
#            standard input (words split at spaces, a trailing space starts an
#            empty word) and prints what is offered, one a line in no order,
#            then a line "=====".
# The completion file is the source tree's or the one a package installs.
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=../docs/completion/vorlax.bash
source "$completion" || exit 1
[[ $(complete -p vorlax) == *'-F _vorlax'* ]] || { echo "$1 does not register _vorlax for vorlax"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir 'a dir' dev dev/serial dev/serial/by-id
touch app.bin other.txt dev/ttyUSB0 dev/ttyACM1 dev/serial/by-id/usb-FTDI_FT232R-if00-port0 dev/ttyS0
# Serial ports from this folder's dev/; the pattern for /dev/ttyACM* matches
# nothing at first, and must then offer nothing.
_vorlax_port_patterns=("$work/dev/ttyUSB*" "$work/dev/ttyXYZ*" "$work/dev/serial/by-id/*")
# No vorlax lists ports unless a case says so: this machine's own are not asked.
_vorlax_program=$work/no-vorlax
# A vorlax whose `ius ports` lists three ports in its format: the name, then
# what is known about it; it fails for anything else. And one that fails.
mkdir bin
cat >bin/vorlax <<END
#!/bin/sh
[ "\$*" = "ius ports" ] || exit 2
echo '$work/dev/ttyACM1  2e8a:000a  serial=E66  "Raspberry Pi Pico"  $work/dev/serial/by-id/usb-Pico-if00'
echo '$work/dev/ttyS1'
echo '$work/dev/ttyUSB0  1a86:7523  "USB Serial"'
END
printf '#!/bin/sh\necho %s\nexit 1\n' "$work/dev/ttyS7" >bin/failing-vorlax
chmod +x bin/vorlax bin/failing-vorlax

# Prints what completing the words "$@" offers (the last word is the one
# completed), one a line. No sort here: a process per line would cost more
# than the completion itself.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _vorlax
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
}

if [[ ${2-} == --lines ]]; then
    while IFS= read -r line; do
        read -ra words <<<"$line"
        [[ -z $line || $line == *' ' ]] && words+=('')
        complete_words "${words[@]}"
        echo =====
    done
    exit 0
fi

failures=0
# expect "<offered, sorted, joined by |>" word... (the last word is the one completed)
expect() {
    local want=$1 got
    shift
    got=$(complete_words "$@" | sort -u | paste -sd '|')
    if [[ $got != "$want" ]]; then
        echo "FAILED: $*"
        echo "  offered:  $got"
        echo "  expected: $want"
        failures=$((failures + 1))
    fi
}

# Commands and groups, by prefix.
expect 'pack' vorlax pa
expect 'ota|otawithsigning' vorlax pack o
expect 'generate-private-key|generate-public-key' vorlax keys gen
expect 'bootsetting|ius|keys|pack' vorlax help ''
# Options of a sub-command, with their underscores; one already given is not offered again.
expect '--private_key' vorlax pack otawithsigning --pr
expect '--app1_start_address|--app1_version' vorlax pack ota out --app1_bin app.bin --app1_
expect '--app_start_address|--app_version|--count|--help|--progress|--report|--serial_port|--strict|--watch' vorlax ius serial app.bin -
# --serial_port is given once per device: offered again after one.
expect '--serial_port' vorlax ius serial app.bin --serial_port a --se
expect 'json' vorlax ius serial app.bin --progress j
expect '--help' vorlax version -
# A flag takes no value: after --json come options again.
expect '--allow_downgrade|--app1_bin|--app2_bin|--bank1_bin|--bank2_bin|--device_record|--help|--image_update_bin|--public_key|--require_signature|--strict' vorlax inspect pkg.zip --json --
# File arguments: positional ones and option values, names with spaces kept whole.
expect 'a dir|app.bin' vorlax pack ota out --app1_bin a
expect 'a dir|app.bin' vorlax ius serial a
expect 'other.txt' vorlax keys generate-public-key pub --private_key o
expect 'other.txt' vorlax inspect o
# Values that are not files: the activation word, and hex value texts (nothing).
expect 'yes' vorlax bootsetting generate BootSetting.bin --bank1_activation ''
expect '' vorlax pack ota out --app1_start_address ''
expect '' vorlax ius serial app.bin --app_version 0
expect 'app1|app2|image_update' vorlax ius serial-package fw.zip --slot ''
expect 'image_update' vorlax ius serial-package fw.zip --slot i
expect 'serial|serial-package' vorlax ius ser
expect '' vorlax test ''
# Serial ports: only names that exist, in both option forms; another name
# (the emulator's link, say) falls back to files.
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyUSB0" \
    vorlax ius serial app.bin --serial_port ''
expect "$work/dev/ttyUSB0" vorlax ius serial app.bin --serial_port = "$work/dev/tty"
expect "$work/dev/ttyS0" vorlax ius serial app.bin --serial_port "$work/dev/ttyS"
expect "$work/dev/ttyS0" vorlax ius serial-package fw.zip --serial_port "$work/dev/ttyS"
# With vorlax there, the ports it lists (the first word of each line) join
# those found by name, each offered once; a vorlax that fails adds none.
_vorlax_program=$work/bin/vorlax
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyACM1|$work/dev/ttyS1|$work/dev/ttyUSB0" \
    vorlax ius serial app.bin --serial_port ''
expect "$work/dev/ttyS1" vorlax ius serial app.bin --serial_port "$work/dev/ttyS"
_vorlax_program=$work/bin/failing-vorlax
expect "$work/dev/ttyS0" vorlax ius serial app.bin --serial_port "$work/dev/ttyS"
_vorlax_program=$work/no-vorlax
# ius ports takes no argument.
expect '' vorlax ius ports ''

if ((failures)); then
    echo "$failures completion case(s) failed ($1)"
    exit 1
fi
echo "bash completion: every case passed ($1)"
