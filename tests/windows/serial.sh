#!/bin/bash
# The serial update through a COM port under Wine: the device emulator (a
# Linux program) plays the boot loader on a pseudo-terminal, which the link
# dosdevices/com5 of the Wine prefix makes COM5. vorlax.exe updates the device
# through COM5, vorlax through the pseudo-terminal itself: the device receives
# the same frames and the same image, and both print the same but for line
# ends and the measured times. An answer with a bad result byte fails the
# same way on both.
# Usage (with WINEPREFIX set and Wine's server running, as run.sh does):
#   tests/windows/serial.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

windows_build=$(cd "${1:?windows build folder}" && pwd)
linux_build=$(cd "${2:?linux build folder}" && pwd)
: "${WINEPREFIX:?the Wine prefix}"
emulator=$linux_build/tools/vorlax-device-emulator
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-serial.XXXXXX")
emulator_pid=
second_pid=
cleanup() {
    [ -z "$emulator_pid" ] || kill "$emulator_pid" 2>/dev/null || true
    [ -z "$second_pid" ] || kill "$second_pid" 2>/dev/null || true
    rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com6"
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "serial.sh: $*"
    failures=$((failures + 1))
}

# Starts the emulator with `link` as its port and the options given; returns
# once the port is there.
start_emulator() {
    local link=$1 name=$2
    shift 2
    "$emulator" --image "$work/$name.received" --log "$work/$name.frames" --link "$link" "$@" \
        >"$work/$name.events" 2>&1 </dev/null &
    emulator_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/$name.events" ] && return 0
        sleep 0.05
    done
    echo "serial.sh: the emulator did not start"
    cat "$work/$name.events"
    return 1
}
stop_emulator() {
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=
}

# One update on each side: `case` names the files, the rest are emulator options.
update_both() {
    local case=$1
    shift
    start_emulator "$WINEPREFIX/dosdevices/com5" "$case.windows" "$@"
    (cd "$work" && wine "$windows_build/vorlax.exe" ius serial image.bin --app_start_address 0x00010000 \
        --app_version 0x00000100 --serial_port COM5 >"$case.windows.out" 2>"$case.windows.err" </dev/null) &&
        echo 0 >"$work/$case.windows.status" || echo $? >"$work/$case.windows.status"
    stop_emulator
    start_emulator "$work/port" "$case.linux" "$@"
    (cd "$work" && "$linux_build/vorlax" ius serial image.bin --app_start_address 0x00010000 \
        --app_version 0x00000100 --serial_port "$work/port" >"$case.linux.out" 2>"$case.linux.err" </dev/null) &&
        echo 0 >"$work/$case.linux.status" || echo $? >"$work/$case.linux.status"
    stop_emulator
}

# A text with its measured times and rates masked and the port's name as
# PORT; a Windows text (.windows.) with its CR LF line ends as LF.
comparable() {
    local line_ends=
    case $1 in *.windows.*) line_ends='s/\r$//' ;; esac
    sed -e "$line_ends" -e 's/[0-9.]* [KMG]\{0,1\}i\{0,1\}B\/s/N B\/s/g' -e 's/[0-9]*:[0-9][0-9] left/T left/g' \
        -e 's/in [0-9.]*s$/in Ns/' -e 's#COM5#PORT#g' -e "s#$work/port#PORT#g" "$1"
}

# Every line of a Windows text ends in CR LF.
crlf_only() {
    [ ! -s "$1" ] || [ "$(grep -c $'\r$' "$1")" -eq "$(wc -l <"$1")" ]
}

compare_case() {
    local case=$1
    for stream in out err; do
        crlf_only "$work/$case.windows.$stream" || fail "$case: a line of the Windows $stream without CR LF"
        if ! diff <(comparable "$work/$case.windows.$stream") <(comparable "$work/$case.linux.$stream"); then
            fail "$case: the $stream differs (Windows <, Linux >)"
        fi
    done
    cmp -s "$work/$case.windows.status" "$work/$case.linux.status" ||
        fail "$case: exit status $(cat "$work/$case.windows.status") on Windows, $(cat "$work/$case.linux.status") on Linux"
    cmp -s "$work/$case.windows.frames" "$work/$case.linux.frames" || fail "$case: the device got other frames"
}

head -c 20000 /dev/urandom >"$work/image.bin"

update_both update --once
compare_case update
[ "$(cat "$work/update.windows.status")" -eq 0 ] || fail "update: vorlax.exe failed: $(cat "$work/update.windows.err")"
cmp -s "$work/image.bin" "$work/update.windows.received" || fail "update: the device did not receive the image"

update_both refused --result PostValidate=5
compare_case refused
[ "$(cat "$work/refused.windows.status")" -eq 1 ] || fail "refused: exit status $(cat "$work/refused.windows.status")"
[ -s "$work/refused.windows.err" ] || fail "refused: no message"

# A COM port that is not there fails at its opening, pointing to the list of
# the ports present (COM200: no prefix maps it).
(cd "$work" && wine "$windows_build/vorlax.exe" ius serial image.bin --app_start_address 0x00010000 \
    --app_version 0x00000100 --serial_port COM200 >"$work/missing.windows.out" 2>"$work/missing.windows.err" \
    </dev/null) && echo 0 >"$work/missing.windows.status" || echo $? >"$work/missing.windows.status"
[ "$(cat "$work/missing.windows.status")" -eq 1 ] || fail "missing: exit status $(cat "$work/missing.windows.status")"
grep -qx $'exception : COM200: cannot open the port: [^;]*; vorlax ius ports lists the ports present\r' \
    "$work/missing.windows.err" || fail "missing: $(cat "$work/missing.windows.err")"

# Two devices in one run, COM5 and COM6: each gets the image, every line is
# headed by its port, and the summary names both.
start_emulator "$WINEPREFIX/dosdevices/com6" two.com6 --once
second_pid=$emulator_pid
start_emulator "$WINEPREFIX/dosdevices/com5" two.com5 --once
(cd "$work" && wine "$windows_build/vorlax.exe" ius serial image.bin --app_start_address 0x00010000 \
    --app_version 0x00000100 --serial_port COM5 --serial_port COM6 --report two.jsonl \
    >"$work/two.windows.out" 2>"$work/two.windows.err" </dev/null) &&
    echo 0 >"$work/two.windows.status" || echo $? >"$work/two.windows.status"
stop_emulator
kill "$second_pid" 2>/dev/null || true
wait "$second_pid" 2>/dev/null || true
second_pid=
[ "$(cat "$work/two.windows.status")" -eq 0 ] || fail "two: vorlax.exe failed: $(cat "$work/two.windows.err")"
for port in com5 com6; do
    cmp -s "$work/image.bin" "$work/two.$port.received" || fail "two: the device on $port did not receive the image"
    cmp -s "$work/update.windows.frames" "$work/two.$port.frames" || fail "two: the device on $port got other frames"
done
grep -qx $'COM5: ok in [0-9.]* s\r' "$work/two.windows.out" || fail "two: no summary line for COM5"
grep -qx $'COM6: ok in [0-9.]* s\r' "$work/two.windows.out" || fail "two: no summary line for COM6"
grep -qx $'2 of 2 devices updated\r' "$work/two.windows.out" || fail "two: no tally"
[ "$(wc -l <"$work/two.jsonl")" -eq 2 ] || fail "two: the report has not two lines"
# One COM port named twice is refused as a usage error.
(cd "$work" && wine "$windows_build/vorlax.exe" ius serial image.bin --app_start_address 0x00010000 \
    --app_version 0x00000100 --serial_port COM5 --serial_port '\\.\com5' >/dev/null 2>"$work/twice.windows.err" \
    </dev/null) && echo 0 >"$work/twice.windows.status" || echo $? >"$work/twice.windows.status"
[ "$(cat "$work/twice.windows.status")" -eq 2 ] || fail "twice: exit status $(cat "$work/twice.windows.status")"
grep -q 'name the same device' "$work/twice.windows.err" || fail "twice: $(cat "$work/twice.windows.err")"

if [ "$failures" -ne 0 ]; then
    for f in "$work"/*.windows.* "$work"/*.linux.*; do
        case $f in *.received) continue ;; esac
        echo "== $(basename "$f")"
        cat -A "$f" | head -20
    done
    exit 1
fi
echo "serial.sh: an update through COM5 and a refused one, as on Linux, a port that is not there, and two devices in one run"
