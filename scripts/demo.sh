#!/bin/sh
# The main job end to end in a fresh temporary folder, showing each command.
# Usage: scripts/demo.sh <build-dir>
set -eu
build=$(cd "${1:-build-release}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
vorlax="$build/vorlax"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-demo-XXXXXX")
emulator_pid=""
cleanup() {
    [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The words given as a shell reads them back: a word with a character the
# shell treats specially (the ; & ? of a pkcs11: URI, a space) goes in single
# quotes, so that a line copied from the demo runs as shown.
quoted() {
    line=""
    for word in "$@"; do
        case "$word" in
            "" | *[!A-Za-z0-9_./:=@%+,-]*) word="'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'" ;;
        esac
        line="$line${line:+ }$word"
    done
    printf '%s' "$line"
}

run() {
    echo
    echo "\$ vorlax $(quoted "$@")"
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

# Starts the emulator for one update, writing what it receives to $1 and its
# lines to $2; sets emulator_pid and port. The port is named by the
# emulator's link in this folder, never by its /dev/pts/N, which may be
# another terminal's by the time a copied line runs; the link appears once
# the port is open.
start_emulator() {
    rm -f ttyDEVICE
    "$build/tools/vorlax-device-emulator" --baud 115200 --image "$1" --link ttyDEVICE --once > "$2" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 1 200); do
        [ -e ttyDEVICE ] && break
        sleep 0.05
    done
    [ -e ttyDEVICE ] || { echo "the device emulator did not start: $(cat "$2")" >&2; exit 1; }
    port=ttyDEVICE
    echo
    echo "\$ vorlax-device-emulator --baud 115200 --image $1 --link ttyDEVICE --once > $2 &"
}

start_emulator received.bin emulator.txt

run ius serial package/app.bin --app_start_address 0x00010000 --app_version 0x00000100 \
    --serial_port ttyDEVICE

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

# The same flow with a key that never leaves a token: a SoftHSM2 token made in
# this folder (never the system's tokens), the key generated on it, the
# package built unsigned and signed afterwards, as on a separate signing host.
if command -v softhsm2-util >/dev/null 2>&1; then
    mkdir token
    printf 'directories.tokendir = %s/token\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" > softhsm2.conf
    export SOFTHSM2_CONF="$work/softhsm2.conf"
    echo
    echo "\$ softhsm2-util --init-token --free --label fw-signing --pin 1234 --so-pin 5678"
    softhsm2-util --init-token --free --label fw-signing --pin 1234 --so-pin 5678 >/dev/null
    # A PIN file is read only when no one but its owner may read it.
    (umask 077 && echo "1234" > pin.txt)
    key="pkcs11:token=fw-signing;object=release-key?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:$work/pin.txt"
    run keys generate-private-key "$key" </dev/null
    run keys generate-public-key token_public_key --private_key "$key"
    run bootsetting generate TokenBootSetting.bin --public_key_file token_public_key.bin \
        --bank1_start_address 0x00010000 --bank1_version 0x00000100 \
        --bank1_activation yes --bank1_bin app.bin
    run pack ota ota/unsigned --app1_start_address 0x00010000 --app1_version 0x00000100 --app1_bin app.bin
    run pack sign ota/unsigned.zip --private_key "$key" --output ota/token-signed.zip
    run inspect ota/token-signed.zip --public_key token_public_key.bin
else
    echo
    echo "\$ # softhsm2-util is missing: the token part of the demo is skipped"
fi

# A signer elsewhere (a signing server, a cloud key service) that holds its
# own key and signs a digest, played by openssl: the package is built
# unsigned, its digest handed out, the DER signature that comes back attached,
# and the result verified with the signer's public key.
echo
echo "\$ openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out signer_key.pem   # the signer's own key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out signer_key.pem 2>/dev/null
echo "\$ openssl pkey -in signer_key.pem -pubout -out signer_public_key.pem   # what the signer hands out"
openssl pkey -in signer_key.pem -pubout -out signer_public_key.pem
run pack ota ota/outside --app1_start_address 0x00010000 --app1_version 0x00000100 --app1_bin app.bin
run pack digest ota/outside.zip
run pack digest ota/outside.zip --output digest.bin
echo
echo "\$ openssl pkeyutl -sign -inkey signer_key.pem -pkeyopt digest:sha256 -in digest.bin -out signature.der"
openssl pkeyutl -sign -inkey signer_key.pem -pkeyopt digest:sha256 -in digest.bin -out signature.der
echo "\$ # signature.der: $(wc -c < signature.der) bytes of DER"
run pack attach-signature ota/outside.zip --signature signature.der --public_key signer_public_key.pem
run inspect ota/outside.zip --public_key signer_public_key.pem
# The same without unzip: application 2 straight from the package, its
# checks passed first and its signature required to verify with the public
# key, the start address and version taken from its record.
start_emulator received2.bin emulator2.txt
run ius serial-package ota/firmware.zip --slot app2 --public_key public_key.bin --require_signature \
    --serial_port "$port"
wait "$emulator_pid" || true
emulator_pid=""
echo
echo "\$ # what the device saw:"
sed 1d emulator2.txt
cmp app2.bin received2.bin
echo "received2.bin is identical to app2.bin ($(wc -c < received2.bin) bytes)"

# The build's own ELF file, as the toolchain made it (a small Cortex-M program
# linked for the slot at 0x08010000, committed with its source): packed as the
# flat image it loads, stored as app.bin, and refused for any other slot.
cp "$source/tests/fixtures/firmware/app.elf" app.elf
echo
echo "\$ # app.elf: $(wc -c < app.elf) bytes of ELF file, linked for 0x08010000"
run pack ota ota/from-elf --app1_start_address 0x08010000 --app1_version 0x00000100 --app1_bin app.elf
echo
echo "\$ unzip -Z ota/from-elf.zip"
unzip -Z ota/from-elf.zip
status=0
run pack ota ota/wrong-slot --app1_start_address 0x00010000 --app1_version 0x00000100 --app1_bin app.elf ||
    status=$?
echo "(exit status $status: nothing written, as $(ls ota/wrong-slot.zip 2>/dev/null || echo "no ota/wrong-slot.zip") shows)"

echo
echo "Demo finished."
