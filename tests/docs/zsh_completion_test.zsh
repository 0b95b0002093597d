#!/bin/zsh -f
# Runs vorlax's zsh completion for real: an interactive zsh on a
# pseudo-terminal (zsh/zpty) loads the completion file through compinit, and
# a completion widget records every match the completion adds. Command lines
# are typed in batches, each completed and wiped by one key, then a command
# whose output marks the batch's end is run, so nothing waits on a clock.
# Usage: tests/zsh_completion_test.zsh <_vorlax file>           the typical lines below
#        tests/zsh_completion_test.zsh <_vorlax file> --lines   completes each line of
#            standard input and prints the matches, sorted, then a line "=====".
emulate -L zsh
setopt err_return no_unset

completion=${1:A}
[[ -r $completion ]] || { print -u2 "usage: $0 <_vorlax file> [--lines]"; return 2 }
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-zsh-completion-XXXXXX")
trap 'zpty -d vorlax_shell 2>/dev/null; rm -rf $work' EXIT
mkdir $work/functions $work/files $work/files/'a dir' $work/dev $work/dev/serial $work/dev/serial/by-id
cp $completion $work/functions/_vorlax
touch $work/files/{app.bin,other.txt} $work/dev/{ttyUSB0,ttyS0} $work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0
matches=$work/matches
# A vorlax whose `ius ports` lists three ports in its format: the name, then
# what is known about it; it fails for anything else.
mkdir $work/bin
print -r -- '#!/bin/sh
[ "$*" = "ius ports" ] || exit 2
echo "'$work'/dev/ttyACM1  2e8a:000a  serial=E66  \"Raspberry Pi Pico\"  '$work'/dev/serial/by-id/usb-Pico-if00"
echo "'$work'/dev/ttyS1"
echo "'$work'/dev/ttyUSB0  1a86:7523  \"USB Serial\""' >$work/bin/vorlax
chmod +x $work/bin/vorlax
# The completion system's own folders (compinit, Base, Unix, Zsh) and none of
# the other commands' completions, whose scan by compinit would cost most of
# the run; the completion's own folder comes first, so compinit adds no other.
completion_path=($work/functions)
for folder in $fpath; do
  [[ $folder == */Completion || $folder == */Completion/(Base|Unix|Zsh) ]] && completion_path+=($folder)
done

zmodload zsh/zpty
zpty -b vorlax_shell 'zsh -f -i'
zpty -w vorlax_shell "PS1='> '; cd ${(q)work}/files; fpath=(${(j: :)${(@q)completion_path}})"
zpty -w vorlax_shell "_vorlax_port_patterns=(${(q)work}/dev/ttyUSB\\* ${(q)work}/dev/ttyXYZ\\* ${(q)work}/dev/serial/by-id/\\*)"
# No vorlax lists ports unless a case says so: this machine's own are not asked.
zpty -w vorlax_shell "_vorlax_program=${(q)work}/no-vorlax"
zpty -w vorlax_shell 'autoload -Uz compinit && compinit -u -D'
zpty -w vorlax_shell "_record() { compadd() { local -a hits; builtin compadd -O hits \"\$@\"; (( \$#hits )) && print -rl -- \${(Q)hits} >> ${(q)matches}; builtin compadd \"\$@\" }; _main_complete; unfunction compadd; compstate[list]=; compstate[insert]= }"
# ^T completes the line, ends its matches with a line "=====" and wipes it.
# The wipe is zle's own: a kill key (^U) typed while the shell still runs the
# previous command would reach the terminal's cooked mode, which would erase
# the typed line before zle ever saw it.
zpty -w vorlax_shell "_record_line() { zle record; print -r -- '=====' >> ${(q)matches}; BUFFER= }"
zpty -w vorlax_shell 'zle -C record complete-word _record && zle -N _record_line && bindkey "^T" _record_line'
# The marker is printed as a sum, so its echo never matches what is read back.
zpty -w vorlax_shell 'print ready-$((40 + 2))'
zpty -r vorlax_shell reply '*ready-42*'

typeset -i count=0
# Prints the sorted matches of completing each command line given (the cursor
# at its end), each followed by a line "=====". A batch is typed at once, so
# keep it to a few lines: what the terminal takes in one go is bounded.
complete_lines() {
  : >| $matches
  count+=1
  local keys= line
  for line; do keys+=$line$'\x14'; done
  zpty -w -n vorlax_shell "${keys}print done-\$((0 + $count))"$'\n'
  zpty -r vorlax_shell reply "*done-${count}[[:space:]]*"
  local -a group
  for line in "${(@f)$(<$matches)}"; do
    if [[ $line == '=====' ]]; then
      (( $#group )) && print -rl -- ${(ou)group}
      print -r -- '====='
      group=()
    else
      group+=($line)
    fi
  done
}

if [[ ${2-} == --lines ]]; then
  local -a batch
  local line
  while IFS= read -r line; do
    batch+=($line)
    (( $#batch < 16 )) && continue
    complete_lines $batch
    batch=()
  done
  (( $#batch )) && complete_lines $batch
  return 0
fi

typeset -i failures=0
# expect "<matches, sorted, joined by |>" "<command line>"
expect() {
  local got=${(j:|:)${(f)"$(complete_lines $2)"}:#=====}
  if [[ $got != $1 ]]; then
    print -r -- "FAILED: $2"
    print -r -- "  offered:  $got"
    print -r -- "  expected: $1"
    failures+=1
  fi
}

expect 'pack' 'vorlax pa'
expect 'ota|otawithsigning' 'vorlax pack o'
expect 'bootsetting|ius|keys|pack' 'vorlax help '
expect '--private_key' 'vorlax pack otawithsigning --pr'
expect '--app1_start_address|--app1_version' 'vorlax pack ota out --app1_bin app.bin --app1_'
expect '--allow_downgrade|--app1_bin|--app2_bin|--bank1_bin|--bank2_bin|--device_record|--help|--image_update_bin|--public_key|--require_signature|--strict' 'vorlax inspect pkg.zip --json --'
expect 'a dir|app.bin' 'vorlax pack ota out --app1_bin a'
expect 'other.txt' 'vorlax keys generate-public-key pub --private_key o'
expect 'yes' 'vorlax bootsetting generate BootSetting.bin --bank1_activation '
expect '' 'vorlax pack ota out --app1_start_address '
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyUSB0" \
  'vorlax ius serial app.bin --serial_port '
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyUSB0" \
  'vorlax ius serial-package fw.zip --serial_port '
expect 'app1|app2|image_update' 'vorlax ius serial-package fw.zip --slot '
expect 'serial|serial-package' 'vorlax ius ser'
# With vorlax there, the ports it lists (the first word of each line) join
# those found by name, each offered once.
zpty -w vorlax_shell "_vorlax_program=${(q)work}/bin/vorlax"
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyACM1|$work/dev/ttyS1|$work/dev/ttyUSB0" \
  'vorlax ius serial app.bin --serial_port '
expect '--help|--json' 'vorlax ius ports --'
# As a user's shell finds it: no _vorlax_program, and vorlax on PATH by name.
# The completion file is loaded afresh, so that it sets its own default.
zpty -w vorlax_shell "unset _vorlax_program; unfunction -m '_vorlax*'; autoload -Uz _vorlax; path=(${(q)work}/bin \$path)"
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyACM1|$work/dev/ttyS1|$work/dev/ttyUSB0" \
  'vorlax ius serial app.bin --serial_port '
expect "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0|$work/dev/ttyACM1|$work/dev/ttyS1|$work/dev/ttyUSB0" \
  'vorlax ius serial-package fw.zip --serial_port '

if (( failures )); then
  print -r -- "$failures zsh completion case(s) failed ($1)"
  return 1
fi
print -r -- "zsh completion: every case passed ($1)"
