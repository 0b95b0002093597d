#!/bin/sh
# The main job end to end in a fresh temporary folder, showing each command.
# Usage: scripts/demo.sh <build-dir>
set -eu
build=$(cd "${1:-build-release}" && pwd)
vorlax="$build/vorlax"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-demo-XXXXXX")
emulator_pid=""
cleanup() {
    [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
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

# A signing key pair. The folder is fresh, so no overwrite question is asked;
# stdin is closed all the same, so a question could never hang the demo.
run keys generate-private-key private_key.pem </dev/null
echo
echo "\$ # private_key.pem: $(wc -c < private_key.pem) bytes, mode $(stat -c %a private_key.pem)"
run keys generate-public-key public_key --private_key private_key.pem

run bootsetting generate BootSetting.bin --public_key_file public_key.bin \
    --bank1_start_address 0x00010000 --bank1_version 0x00000100 \
    --bank1_activation yes --bank1_bin app.bin

# A package signed with that key, holding app.bin as application 1 and a
# second sample image as application 2, then listed by the standard unzip tool.
head -c 4096 /dev/urandom > app2.bin
echo
echo "\$ # app2.bin: $(wc -c < app2.bin) bytes of sample firmware"

run pack otawithsigning ota/firmware --private_key private_key.pem \
    --app1_start_address 0x00010000 --app1_version 0x00000100 --app1_bin app.bin \
    --app2_start_address 0x00040000 --app2_version 0x00000100 --app2_bin app2.bin

echo
echo "\$ unzip -Z ota/firmware.zip"
unzip -Z ota/firmware.zip

# The serial update of the signed package's application image into the
# device emulator: a boot loader on a pseudo-terminal that takes each frame's
# wire time at 115200 baud and writes the image it reassembles to received.bin.
unzip -q -o ota/firmware.zip app.bin -d package
echo
echo "\$ unzip -q ota/firmware.zip app.bin -d package   # the image as the package carries it"

"$build/tools/vorlax-device-emulator" --baud 115200 --image received.bin --once > emulator.txt 2>&1 &
emulator_pid=$!
port=""
for _ in $(seq 1 200); do
    port=$(head -n 1 emulator.txt 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the device emulator did not start" >&2; exit 1; }
echo
echo "\$ vorlax-device-emulator --baud 115200 --image received.bin --once &   # listening on $port"

run ius serial package/app.bin --app_start_address 0x00010000 --app_version 0x00000100 \
    --serial_port "$port"

wait "$emulator_pid" || true
emulator_pid=""
echo
echo "\$ # what the device saw:"
sed 1d emulator.txt
cmp package/app.bin received.bin
echo "received.bin is identical to the package's app.bin ($(wc -c < received.bin) bytes)"

# The signed package read back and verified as the device would, with the
# public key derived above; a failed check would end the demo here.
run inspect ota/firmware.zip --public_key public_key.bin

echo
echo "Demo finished."
