#!/bin/sh
# The main job end to end in a fresh temporary folder, showing each command.
# Usage: scripts/demo.sh <build-dir>
set -eu
build=$(cd "${1:-build-release}" && pwd)
vorlax="$build/vorlax"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {
    echo
    echo "\$ vorlax $*"
    "$vorlax" "$@"
}

echo "Working in $work"

run version

# A sample application image: 10 KiB of pseudo-random bytes.
head -c 10240 /dev/urandom > app.bin
echo
echo "\$ # app.bin: $(wc -c < app.bin) bytes of sample firmware"

run bootsetting generate BootSetting.bin \
    --bank1_start_address 0x00010000 --bank1_version 0x00000100 \
    --bank1_activation yes --bank1_bin app.bin

echo
echo "Demo finished."
