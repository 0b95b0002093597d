#!/bin/bash
# vorlax.exe in a Windows console, as its user sees it: console_probe.exe
# (tests/support/console_probe_win32.cpp) starts it in the console it runs in and
# reads that console's own screen buffer back (ReadConsoleOutputCharacterW).
# The console is Wine's console on a Unix terminal, a pseudo-terminal that
# `script` opens, so no X display is needed. Seen there: the progress bar of
# an update through COM5 (the device emulator behind it) drawn clean, with no
# escape code shown as text and no old text left at its end, and a path and
# an entry name that are not ASCII shown as written.
# Usage (with WINEPREFIX set and Wine's server running, as run.sh does):
#   tests/windows/console.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

windows_build=$(cd "${1:?windows build folder}" && pwd)
linux_build=$(cd "${2:?linux build folder}" && pwd)
: "${WINEPREFIX:?the Wine prefix}"
probe=$windows_build/tests/console_probe.exe
emulator=$linux_build/tools/vorlax-device-emulator
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-console.XXXXXX")
emulator_pid=
cleanup() {
    [ -z "$emulator_pid" ] || kill "$emulator_pid" 2>/dev/null || true
    rm -f "$WINEPREFIX/dosdevices/com5"
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "console.sh: $*"
    failures=$((failures + 1))
}

windows_path() {
    echo "Z:${1//\//\\}"
}

# in_console NAME ARG...: vorlax.exe ARG... in a console; the screen it left
# in NAME.screen, the exit status in NAME.status. Wine reads the command line
# in the terminal's character set: UTF-8.
in_console() {
    local name=$1 command
    shift
    command=$(printf '%q ' wine "$probe" "$(windows_path "$work/$name.screen")" \
        "$(windows_path "$windows_build/vorlax.exe")" "$@")
    (cd "$work" && LC_ALL=C.UTF-8 script -qec "$command" /dev/null </dev/null >"$work/$name.tty" 2>&1) &&
        echo 0 >"$work/$name.status" || echo $? >"$work/$name.status"
    [ -f "$work/$name.screen" ] || fail "$name: no screen read back: $(cat "$work/$name.tty")"
}

shows() {
    grep -qxF -- "$2" "$work/$1.screen" || fail "$1: the console does not show the line '$2'"
}

# A path and an entry name beyond ASCII.
folder="$work/Jürgen Müller"
mkdir "$folder"
head -c 5000 /dev/urandom >"$folder/flašh.bin"
(cd "$folder" && "$linux_build/vorlax" pack ota pkg --app1_start_address 0x00010000 --app1_version 0x1 \
    --app1_bin flašh.bin >/dev/null)
in_console inspect inspect "$(windows_path "$folder/pkg.zip")"
[ "$(cat "$work/inspect.status")" -eq 0 ] || fail "inspect: exit status $(cat "$work/inspect.status")"
shows inspect "File: $(windows_path "$folder/pkg.zip")"
shows inspect "  flašh.bin"

# The bar of an update, long enough to be drawn many times.
head -c 300000 /dev/urandom >"$work/image.bin"
"$emulator" --image "$work/received.bin" --log "$work/frames.log" --link "$WINEPREFIX/dosdevices/com5" --once \
    >"$work/emulator.events" 2>&1 </dev/null &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/emulator.events" ] && break
    sleep 0.05
done
in_console update ius serial "$(windows_path "$work/image.bin")" --app_start_address 0x00010000 \
    --app_version 0x00000100 --serial_port COM5
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=
[ "$(cat "$work/update.status")" -eq 0 ] || fail "update: exit status $(cat "$work/update.status")"
cmp -s "$work/image.bin" "$work/received.bin" || fail "update: the device did not receive the image"
if grep -q $'\x1b\|\[K' "$work/update.screen"; then
    fail "update: an escape code shows as text"
fi
# At 100 % the bar's line ends with the rate: nothing of a longer line drawn before it ("... left") is left.
grep -qE '\[#+\] 100%( 300000/300000 bytes)?, [0-9.]+ [KM]?i?B/s$' "$work/update.screen" ||
    fail "update: no clean bar at 100 %"
grep -qE '^ 300000 bytes Image Update Complete in [0-9.]+s$' "$work/update.screen" ||
    fail "update: no completion line"

if [ "$failures" -ne 0 ]; then
    for f in "$work"/*.screen "$work"/*.tty; do
        echo "== $(basename "$f")"
        cat -A "$f" | head -40
    done
    exit 1
fi
echo "console.sh: a clean bar and names beyond ASCII, as the console shows them"
