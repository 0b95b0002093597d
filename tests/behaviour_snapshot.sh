#!/bin/sh
# Runs every vorlax command with fixed inputs and writes what it observes into
# OUT_DIR, one folder per case: the command line, the exit status, stdout,
# stderr, and every file the case folder holds afterwards. Two builds are the
# same to their users when `diff -r` finds nothing between their snapshots.
#
# What differs from run to run is masked or replaced by a check of it: timings
# of the serial update, the random keys and signatures (a PEM is summarised, a
# signature is verified with openssl, the record CRC over it recomputed),
# dates, and the archives' compressed sizes (archive entries are read back
# with unzip, never compared as bytes: how an entry is deflated, and so the
# archive's size, is no part of what the tool promises).
#
# Usage: tests/behaviour_snapshot.sh VORLAX DEVICE_EMULATOR OUT_DIR
#   e.g. tests/behaviour_snapshot.sh build/vorlax build/tools/vorlax-device-emulator /tmp/snap
# OUT_DIR must not exist yet or be empty. Needs openssl, unzip, od and awk.
set -eu

usage() {
    echo "usage: $0 <path-to-vorlax> <path-to-vorlax-device-emulator> <out-dir>" >&2
    exit 2
}
[ $# -eq 3 ] || usage
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$(pwd)" "$1" ;; esac; }
vorlax=$(absolute "$1")
emulator=$(absolute "$2")
out=$(absolute "$3")
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for tool in "$vorlax" "$emulator"; do
    [ -x "$tool" ] || { echo "$0: $tool is not an executable" >&2; usage; }
done
for tool in openssl unzip od awk; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
if [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
    echo "$0: $out is not empty; give a new folder" >&2
    exit 2
fi
mkdir -p "$out"

export TZ=UTC LC_ALL=C
umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-snapshot-XXXXXX")
emulator_pid=
cleanup() {
    if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------------ inputs
# Cases run in $work/<case> and name their inputs ../in/..., so no temporary
# path ever shows in an output.

in=$work/in
mkdir "$in" "$in/sub" "$work/random"
# A fixed byte pattern (the ZX81 generator), written through printf's octal
# escapes so that no shell or awk quirk can change a byte.
# shellcheck disable=SC2059 # the escapes are the format on purpose
printf "$(awk 'BEGIN { x = 1; for (i = 0; i < 10240; i++) { x = (x * 75 + 74) % 65537; printf "\\%03o", x % 256 } }')" \
    >"$in/pattern.bin"
for n in 0 1 253 4097 10240; do head -c "$n" "$in/pattern.bin" >"$in/img$n.bin"; done
# An image of several deflate blocks, deflated on as many threads as there are cores.
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
    cat "$in/pattern.bin"
done >"$in/img307200.bin"
cp "$in/img253.bin" "$in/sub/IMG253.BIN"
cp "$in/img1.bin" "$in/sub/config.txt"
cp "$source_dir/keys/default_key.pem" "$in/default_key.pem"
# A build's ELF file and the HEX and S-record files made from it, linked for 0x08010000.
cp "$source_dir/tests/fixtures/firmware/app.elf" "$source_dir/tests/fixtures/firmware/app.hex" \
    "$source_dir/tests/fixtures/firmware/app.srec" "$in/"
cp "$source_dir/tests/fixtures/test_only_key.pem" "$in/test_key.pem"
# The default key's raw public point as openssl sees it (X||Y, the last 64
# bytes of the SubjectPublicKeyInfo), and the same key as PKCS#8.
openssl pkey -in "$in/default_key.pem" -pubout -outform DER | tail -c 64 >"$in/default_pub.bin"
openssl pkey -in "$in/default_key.pem" -out "$in/default_key_pkcs8.pem"
printf 'not a key\n' >"$in/not_a_key.pem"
# Keys only refused, never used: random, and kept out of the snapshot.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$work/random/p384.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/random/rsa.pem" 2>/dev/null
openssl pkey -in "$in/default_key.pem" -aes-128-cbc -passout pass:secret -out "$work/random/encrypted.pem"
(cd "$in" && cksum pattern.bin img*.bin sub/* default_key.pem test_key.pem default_pub.bin default_key_pkcs8.pem \
    not_a_key.pem) >"$out/inputs.txt"

# ------------------------------------------------------------------ recording

# Bytes in hex, 16 to a line.
hex() { od -An -tx1 -v "$1"; }

# CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
# no final xor) of bytes 4 to the end, compared with the little-endian word in
# bytes 0 to 3: the check the device makes on every record.
record_crc() {
    od -An -tu1 -v "$1" | awk '
        function xor(a, b,   r, bit) {
            r = 0
            for (bit = 1; bit < 4294967296; bit *= 2) {
                if ((int(a / bit) % 2) != (int(b / bit) % 2)) r += bit
            }
            return r
        }
        { for (i = 1; i <= NF; i++) byte[n++] = $i }
        END {
            crc = 4294967295
            for (i = 4; i < n; i++) {
                crc = xor(crc, byte[i] * 16777216)
                for (k = 0; k < 8; k++) {
                    top = crc >= 2147483648
                    crc = (crc * 2) % 4294967296
                    if (top) crc = xor(crc, 79764919)
                }
            }
            stored = byte[0] + byte[1] * 256 + byte[2] * 65536 + byte[3] * 16777216
            printf "CRC-32/MPEG-2 of bytes 4-%d %s the word in bytes 0-3\n", n - 1, crc == stored ? "matches" : "DIFFERS FROM"
        }'
}

# The signed OTA record, 116 bytes: its words in hex with the CRC (0-3) and
# the signature (52-115) masked, then the CRC recomputed and the signature
# verified by openssl over bytes 4-51 with the public half of KEY.
record_signed() { # RECORD KEY
    od -An -tx1 -v "$1" | awk '
        { for (i = 1; i <= NF; i++) byte[n++] = $i }
        END {
            for (i = 0; i < n; i++) {
                printf "%s%s", (i < 4 || (i >= 52 && i < 116)) ? "--" : byte[i], (i % 16 == 15 || i == n - 1) ? "\n" : " "
            }
        }'
    record_crc "$1"
    dd if="$1" of="$work/signed_part" bs=1 skip=4 count=48 2>/dev/null
    # r and s (32 bytes each, big-endian) as a DER ECDSA-Sig-Value.
    od -An -tx1 -v -j 52 -N 64 "$1" | awk '
        function integer(h,   len) {
            while (length(h) > 2 && substr(h, 1, 2) == "00" && substr(h, 3, 1) < "8") h = substr(h, 3)
            if (substr(h, 1, 1) >= "8") h = "00" h
            len = length(h) / 2
            return sprintf("02%02x", len) h
        }
        { for (i = 1; i <= NF; i++) all = all $i }
        END {
            body = integer(substr(all, 1, 64)) integer(substr(all, 65, 64))
            der = sprintf("30%02x", length(body) / 2) body
            for (i = 1; i <= length(der); i += 2) printf "\\%03o", hexval(substr(der, i, 2))
        }
        function hexval(h,   d, v, i) {
            v = 0
            for (i = 1; i <= 2; i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
            return v
        }' >"$work/signature.esc"
    # shellcheck disable=SC2059 # the escapes are the format on purpose
    printf "$(cat "$work/signature.esc")" >"$work/signature.der"
    openssl pkey -in "$2" -pubout -out "$work/public.pem"
    if openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.der" "$work/signed_part" \
        >/dev/null 2>&1; then
        echo "ECDSA P-256/SHA-256 signature in bytes 52-115 over bytes 4-51: verified"
    else
        echo "ECDSA P-256/SHA-256 signature in bytes 52-115 over bytes 4-51: NOT VERIFIED"
    fi
}

# The hex dump a signing command prints of its record, with the CRC and the
# signature bytes masked as in record_signed (the printable column as well).
mask_signed_dump() {
    awk '
        function value(h,   v, i) {
            v = 0
            for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
            return v
        }
        /^========================/ { in_record = index($0, "dfu_setting.dat") > 0; print; next }
        in_record && /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]  / {
            offset = value(substr($0, 1, 8))
            count = length($0) - 62
            line = $0
            for (j = 0; j < count; j++) {
                i = offset + j
                if (i < 4 || (i >= 52 && i < 116)) {
                    at = 11 + 3 * j + (j >= 8)
                    line = substr(line, 1, at - 1) "--" substr(line, at + 2)
                    line = substr(line, 1, 61 + j) "-" substr(line, 63 + j)
                }
            }
            print line
            next
        }
        { print }'
}

# A PEM file that holds a fresh random key: only what is the same every time.
record_pem() {
    echo "first line: $(head -n 1 "$1")"
    echo "last line: $(tail -n 1 "$1")"
    echo "lines: $(wc -l <"$1" | tr -d ' ')"
    echo "longest line: $(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$1")"
    if grep -q "$(printf '\r')" "$1"; then echo "line ends: CR LF"; else echo "line ends: LF"; fi
    openssl pkey -in "$1" -noout -text 2>&1 | grep -E '^(ASN1 OID|NIST CURVE):' || echo "openssl cannot read it"
}

# Archive entries: names, the listing with its dates masked, unzip's own
# check, and each entry's bytes as recorded for a file of that name.
record_zip() { # ARCHIVE DEST
    mkdir -p "$2"
    if ! unzip -Z1 "$1" >"$2/entries" 2>/dev/null; then
        echo "unzip cannot read it; its bytes follow" >"$2/entries"
        hex "$1" >>"$2/entries"
        return
    fi
    # The compressed sizes, and so the archive's size, are the deflater's
    # choice (a signature varies them too); the listing keeps the rest.
    unzip -Z "$1" | sed -e 's/[0-9][0-9]-[A-Z][a-z][a-z]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]/<date>/' \
        -e 's/^Zip file size: [0-9]* bytes/Zip file size: <size> bytes/' \
        -e 's/, [0-9]* bytes compressed: *[0-9.]*%/, <size> bytes compressed/' \
        -e 's/^Archive:  .*/Archive:/' >"$2/listing"
    unzip -tq "$1" >"$2/unzip-test" 2>&1 || true
    while IFS= read -r entry; do
        unzip -p "$1" "$entry" >"$work/entry"
        echo "$entry: $(record_file "$work/entry" "$entry" "$2/$entry")" >>"$2/forms"
    done <"$2/entries"
}

# Records the file SOURCE, called NAME, into DEST in the form its name asks
# for, and prints that form for the listing.
record_file() { # SOURCE NAME DEST
    mkdir -p "$(dirname "$3")"
    case $2 in
        *.zip)
            echo "zip archive, entries read back with unzip"
            record_zip "$1" "$3"
            ;;
        *.pem)
            if head -n 1 "$1" | grep -q '^-----BEGIN'; then
                echo "PEM, summarised"
                record_pem "$1" >"$3"
            else
                echo "$(wc -c <"$1" | tr -d ' ') bytes, copied"
                cp "$1" "$3"
            fi
            ;;
        *.c)
            echo "$(wc -c <"$1" | tr -d ' ') bytes, copied with the date masked"
            sed 's/generated by Vorlax on [0-9-]* at [0-9:]*/generated by Vorlax on <date> at <time>/' "$1" >"$3"
            ;;
        dfu_setting.dat)
            if [ -n "$signed_key" ]; then
                echo "$(wc -c <"$1" | tr -d ' ') bytes, hex with CRC and signature masked and checked"
                record_signed "$1" "$signed_key" >"$3"
            else
                echo "$(wc -c <"$1" | tr -d ' ') bytes, hex"
                hex "$1" >"$3"
            fi
            ;;
        *.txt | *.log | *.out | *.err)
            echo "$(wc -c <"$1" | tr -d ' ') bytes, copied"
            cp "$1" "$3"
            ;;
        *)
            echo "$(wc -c <"$1" | tr -d ' ') bytes, hex"
            hex "$1" >"$3"
            ;;
    esac
}

# ------------------------------------------------------------------ cases

case_name=
# begin NAME: a fresh, empty folder to run the case in, and its record folder.
begin() {
    case_name=$1
    mkdir "$out/$case_name" "$work/$case_name"
    cd "$work/$case_name"
    signed_key=
    mask=
}

# vx ARGS...: runs vorlax with an empty stdin; vx_in TEXT ARGS...: with TEXT on stdin.
vx() {
    : >"$work/stdin"
    run_vorlax "$@"
}
vx_in() {
    printf '%s' "$1" >"$work/stdin"
    cp "$work/stdin" "$out/$case_name/stdin"
    shift
    run_vorlax "$@"
}
run_vorlax() {
    record=$out/$case_name
    printf '%s\n' vorlax "$@" >"$record/command"
    status=0
    "$vorlax" "$@" <"$work/stdin" >"$record/stdout" 2>"$record/stderr" || status=$?
    echo "$status" >"$record/status"
    if [ -n "$signed_key" ]; then
        mask_signed_dump <"$record/stdout" >"$work/masked"
        cp "$work/masked" "$record/stdout"
    fi
    if [ "$mask" = timing ]; then
        for stream in stdout stderr; do
            sed -e 's/, [0-9.]* [KM]*i*B\/s/, <rate>/' -e 's/, [0-9]*:[0-9][0-9] left/, <time> left/' \
                -e 's/Complete in [0-9.]*s/Complete in <time>s/' "$record/$stream" >"$work/masked"
            cp "$work/masked" "$record/$stream"
        done
    fi
}

# end: records what the case folder holds, one line per entry (type, mode,
# name; temporary names masked), and each file's bytes under files/.
end() {
    record=$out/$case_name
    : >"$record/files"
    find . ! -name . -print | sort >"$work/found"
    while IFS= read -r path; do
        path=${path#./}
        shown=$(printf '%s\n' "$path" | sed -e 's/\.tmp[A-Za-z0-9]\{6\}/.tmpXXXXXX/g' \
            -e 's/\.work-[A-Za-z0-9]\{6\}/.work-XXXXXX/g')
        if [ -L "$path" ]; then
            echo "link $shown -> $(readlink "$path")" >>"$record/files"
        elif [ -d "$path" ]; then
            echo "folder $(stat -c %A "$path") $shown" >>"$record/files"
        elif [ -f "$path" ]; then
            form=$(record_file "$path" "$(basename "$path")" "$record/files.d/$shown")
            echo "file $(stat -c %A "$path") $shown: $form" >>"$record/files"
        else
            echo "other $(stat -c %A "$path") $shown" >>"$record/files"
        fi
    done <"$work/found"
    cd "$work"
}

# Starts the device emulator in the case folder on the port ./tty, with its
# event lines in emulator.out and its frame log in frames.log.
start_emulator() {
    "$emulator" --link tty --log frames.log "$@" >emulator.out 2>emulator.err &
    emulator_pid=$!
    tries=0
    until [ -s emulator.out ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || ! kill -0 "$emulator_pid" 2>/dev/null; then
            echo "$0: the device emulator did not start" >&2
            exit 1
        fi
        sleep 0.05
    done
}
# Waits for an emulator started with --once; stops any other.
stop_emulator() {
    if [ "${1:-}" != once ]; then kill "$emulator_pid" 2>/dev/null || true; fi
    wait "$emulator_pid" || true
    emulator_pid=
}

# ---------------------------------------------------------------- version, help, test

begin version
vx version
end

begin help-top
vx --help
end
begin help-top-short
vx -h
end
for path in version bootsetting "bootsetting generate" "bootsetting display" pack "pack ota" \
    "pack otawithsigning" keys "keys generate-private-key" "keys generate-public-key" test ius "ius serial"; do
    # shellcheck disable=SC2086 # the path is split into its words on purpose
    begin "help-$(echo $path | tr ' ' -)"
    # shellcheck disable=SC2086
    vx $path --help
    end
done

# The self-test prints a throw-away key pair and signature: only their shape
# and the results are kept.
begin test
vx test
record=$out/test
{
    echo "lines: $(wc -l <"$record/stdout" | tr -d ' ')"
    if [ "$(sed -n 1p "$record/stdout")" = "$(sed -n 6p "$record/stdout")" ]; then
        echo "public key of line 1 printed again on line 6: yes"
    else
        echo "public key of line 1 printed again on line 6: no"
    fi
} >"$record/checks"
sed -e 's/[0-9a-fA-F]\{128\}/<128 hex digits>/' -e 's/0x[0-9a-f]\{1,2\}/0xNN/g' "$record/stdout" >"$work/masked"
cp "$work/masked" "$record/stdout"
end

# ---------------------------------------------------------------- bootsetting

bank1() { # IMAGE: the required bank 1 options
    echo --bank1_start_address 0x00001000 --bank1_version 0x00000100 --bank1_activation yes --bank1_bin "$1"
}

begin bootsetting-generate-bank1
# shellcheck disable=SC2046 # bank1 prints words without spaces in them
vx bootsetting generate BootSetting.bin $(bank1 ../in/img253.bin)
end

begin bootsetting-generate-empty-image
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 ../in/img0.bin)
end

begin bootsetting-generate-public-key
vx bootsetting generate BootSetting.bin --public_key_file ../in/default_pub.bin --bank1_start_address 0x00010000 \
    --bank1_version 0x00000102 --bank1_activation no --bank1_bin ../in/img4097.bin
end

begin bootsetting-generate-all-banks
vx bootsetting generate BootSetting.bin --public_key_file ../in/default_pub.bin \
    --bank1_start_address 0x00010000 --bank1_version 0x00000102 --bank1_activation yes --bank1_bin ../in/img1.bin \
    --bank2_start_address 0x00040000 --bank2_version 0x00000203 --bank2_activation yes --bank2_bin ../in/img4097.bin \
    --image_update_start_address 0x00080000 --image_update_version 0xFFFFFFFE --image_update_activation Yes \
    --image_update_bin ../in/img10240.bin
end

begin bootsetting-generate-bank2-values-alone
vx bootsetting generate BootSetting.bin --bank1_start_address 0x00010000 --bank1_version 0x1 \
    --bank1_activation yes --bank1_bin ../in/img1.bin --bank2_start_address 0x00040000 --bank2_version '' \
    --image_update_bin ../in/img253.bin
end

# The first two characters are a prefix and skipped unseen: "1000" is 0.
begin bootsetting-generate-hex-prefix
vx bootsetting generate BootSetting.bin --bank1_start_address 1000 --bank1_version 0X00ff \
    --bank1_activation yes --bank1_bin ../in/img1.bin
end

i=0
for text in 0xZZ 0x '0x12 3' ' 0x1' 0x-1 0x+1 0x1_0 0x1,0 x; do
    i=$((i + 1))
    begin "bootsetting-generate-bad-hex-$i"
    vx bootsetting generate BootSetting.bin --bank1_start_address "$text" --bank1_version 0x1 \
        --bank1_activation yes --bank1_bin ../in/img1.bin
    end
done

begin bootsetting-generate-above-32-bits
vx bootsetting generate BootSetting.bin --bank1_start_address 0x100000000 --bank1_version 0x1 \
    --bank1_activation yes --bank1_bin ../in/img1.bin
end

begin bootsetting-generate-32-bits-max
vx bootsetting generate BootSetting.bin --bank1_start_address 0xFFFFFFFF --bank1_version 0x000000000001 \
    --bank1_activation yes --bank1_bin ../in/img1.bin
end

begin bootsetting-generate-missing-image
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 nosuch.bin)
end

begin bootsetting-generate-image-folder
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 ../in/sub)
end

begin bootsetting-generate-output-folder
mkdir BootSetting.bin
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-replaces-file
printf 'old record\n' >BootSetting.bin
chmod 600 BootSetting.bin
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-replaces-link
printf 'kept\n' >target.txt
ln -s target.txt BootSetting.bin
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-missing-output-folder
# shellcheck disable=SC2046
vx bootsetting generate nosuch/BootSetting.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-public-key-absent
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin --public_key_file nosuch.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-public-key-wrong-size
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin --public_key_file ../in/img253.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-public-key-folder
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin --public_key_file ../in/sub $(bank1 ../in/img1.bin)
end

begin bootsetting-generate-public-key-dangling-link
ln -s nosuch.bin public_key.bin
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin --public_key_file public_key.bin $(bank1 ../in/img1.bin)
end

begin bootsetting-display
cp ../in/img253.bin BootSetting.bin
vx bootsetting display BootSetting.bin
end

begin bootsetting-display-missing-file
vx bootsetting display nosuch.bin
end

# ---------------------------------------------------------------- pack ota

app1() { # IMAGE: the required application 1 options
    echo --app1_start_address 0x00001000 --app1_version 0x00000100 --app1_bin "$1"
}

begin pack-ota-one-image
# shellcheck disable=SC2046
vx pack ota ota/firmware $(app1 ../in/img253.bin)
end

begin pack-ota-three-images
vx pack ota firmware --app1_start_address 0x00010000 --app1_version 0x00000102 --app1_bin ../in/img1.bin \
    --app2_start_address 0x00040000 --app2_version 0x00000203 --app2_bin ../in/img4097.bin \
    --image_update_start_address 0x00080000 --image_update_version 0x00000304 --image_update_bin ../in/img10240.bin
end

begin pack-ota-image-of-several-blocks
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img307200.bin)
end

begin pack-ota-empty-image
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img0.bin)
end

begin pack-ota-values-alone
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img1.bin) --app2_start_address 0x00040000 --app2_version 0x00000203 \
    --image_update_bin ../in/img253.bin --app2_bin ''
end

begin pack-ota-zip-appended
# shellcheck disable=SC2046
vx pack ota firmware.zip $(app1 ../in/img1.bin)
end

begin pack-ota-name-clash
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img253.bin) --app2_bin ../in/sub/IMG253.BIN
end

begin pack-ota-own-entry-name
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/sub/config.txt)
end

begin pack-ota-no-file-name
# shellcheck disable=SC2046
vx pack ota out/ $(app1 ../in/img1.bin)
end

begin pack-ota-missing-image-keeps-archive
printf 'old archive\n' >firmware.zip
# shellcheck disable=SC2046
vx pack ota firmware $(app1 nosuch.bin)
end

begin pack-ota-image-folder
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/sub)
end

begin pack-ota-bad-hex
vx pack ota firmware --app1_start_address 0x00001000 --app1_version 0x1g --app1_bin ../in/img1.bin
end

begin pack-ota-above-32-bits
vx pack ota firmware --app1_start_address 0x00001000 --app1_version 0x1 --app1_bin ../in/img1.bin \
    --image_update_start_address 0x1FFFFFFFF
end

begin pack-ota-replaces-archive
printf 'old archive\n' >firmware.zip
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img1.bin)
end

# The path ota_zip itself is never used: a folder of that name stays.
begin pack-ota-folder-of-that-name-kept
mkdir firmware
printf 'mine\n' >firmware/notes.txt
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img1.bin)
end

begin pack-ota-archive-path-folder
mkdir firmware.zip
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/img1.bin)
end

# ---------------------------------------------------------------- pack otawithsigning

begin pack-otawithsigning-default-key
signed_key=../in/default_key.pem
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key ../in/default_key.pem $(app1 ../in/img253.bin)
end

begin pack-otawithsigning-test-key-three-images
signed_key=../in/test_key.pem
vx pack otawithsigning ota/firmware --private_key ../in/test_key.pem \
    --app1_start_address 0x00010000 --app1_version 0x00000102 --app1_bin ../in/img4097.bin \
    --app2_start_address 0x00040000 --app2_version 0x00000203 --app2_bin ../in/img0.bin \
    --image_update_start_address 0x00080000 --image_update_version 0x00000304 --image_update_bin ../in/img10240.bin
end

begin pack-otawithsigning-pkcs8-default-key
signed_key=../in/default_key_pkcs8.pem
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key ../in/default_key_pkcs8.pem $(app1 ../in/img1.bin)
end

begin pack-otawithsigning-missing-key
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key nosuch.pem $(app1 ../in/img1.bin)
end

begin pack-otawithsigning-not-a-key
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key ../in/not_a_key.pem $(app1 ../in/img1.bin)
end

begin pack-otawithsigning-key-then-image
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key ../in/not_a_key.pem $(app1 nosuch.bin)
end

begin pack-otawithsigning-missing-image
# shellcheck disable=SC2046
vx pack otawithsigning firmware --private_key ../in/test_key.pem $(app1 nosuch.bin)
end

# ---------------------------------------------------------------- keys

begin keys-generate-private-key-new
vx keys generate-private-key private_key.pem
end

begin keys-generate-private-key-exists-yes
printf 'old key\n' >private_key.pem
vx_in 'y
' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-exists-no
printf 'old key\n' >private_key.pem
vx_in 'n
' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-exists-end-of-input
printf 'old key\n' >private_key.pem
vx keys generate-private-key private_key.pem
end

begin keys-generate-private-key-exists-empty-line
printf 'old key\n' >private_key.pem
vx_in '
' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-asks-again
printf 'old key\n' >private_key.pem
vx_in 'maybe
 y
YES
' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-answer-then-end
printf 'old key\n' >private_key.pem
vx_in 'maybe' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-dangling-link
ln -s nosuch.pem private_key.pem
vx_in 'yes
' keys generate-private-key private_key.pem
end

begin keys-generate-private-key-folder
mkdir private_key.pem
vx_in 'y
' keys generate-private-key private_key.pem
end

begin keys-generate-public-key-default-key
vx keys generate-public-key public_key --private_key ../in/default_key.pem
end

begin keys-generate-public-key-code-file
vx keys generate-public-key public_key --private_key ../in/default_key.pem --code_file public_key.c
end

begin keys-generate-public-key-test-key
vx keys generate-public-key public_key --private_key ../in/test_key.pem
end

begin keys-generate-public-key-pkcs8
vx keys generate-public-key public_key --private_key ../in/default_key_pkcs8.pem
end

begin keys-generate-public-key-bin-appended
vx keys generate-public-key public_key.bin --private_key ../in/test_key.pem
end

begin keys-generate-public-key-replaces-file
printf 'old\n' >public_key.bin
vx keys generate-public-key public_key --private_key ../in/test_key.pem
end

begin keys-generate-public-key-missing-key
vx keys generate-public-key public_key --private_key nosuch.pem
end

for key in not_a_key:../in/not_a_key.pem p384:../random/p384.pem rsa:../random/rsa.pem \
    encrypted:../random/encrypted.pem folder:../in/sub; do
    begin "keys-generate-public-key-refused-${key%%:*}"
    vx keys generate-public-key public_key --private_key "${key#*:}"
    end
done

# ---------------------------------------------------------------- usage errors

begin usage-no-command
vx
end
begin usage-unknown-command
vx frobnicate
end
begin usage-unknown-subcommand
vx pack zip firmware
end
begin usage-group-without-command
vx keys
end
begin usage-missing-required-option
vx bootsetting generate BootSetting.bin --bank1_start_address 0x00001000 --bank1_version 0x1 --bank1_activation yes
end
begin usage-missing-argument
vx keys generate-private-key
end
begin usage-dash-form
vx bootsetting generate BootSetting.bin --bank1-start-address 0x00001000 --bank1_version 0x1 \
    --bank1_activation yes --bank1_bin ../in/img1.bin
end
begin usage-unknown-option
vx version --verbose
end
begin usage-extra-argument
vx version extra
end
begin usage-option-without-value
vx pack ota firmware --app1_start_address
end

# ---------------------------------------------------------------- ius serial

# serial_case NAME IMAGE EMULATOR_OPTIONS...: one update into an emulator
# started with those options; one started with --once ends by itself.
serial_case() {
    begin "$1"
    mask=timing
    image=$2
    shift 2
    start_emulator "$@"
    vx ius serial "$image" --app_start_address 0x00010000 --app_version 0x00000102 --serial_port tty
    case " $* " in
        *" --once "*) stop_emulator once ;;
        *) stop_emulator ;;
    esac
    end
}
serial_case ius-serial-update ../in/img4097.bin --once --image received.bin
serial_case ius-serial-activation-refused ../in/img4097.bin --result ActivateReset=5
serial_case ius-serial-piece-wrong-marker ../in/img253.bin --wrong_marker Pkt
serial_case ius-serial-empty-image ../in/img0.bin --once --image received.bin

begin ius-serial-missing-port
mask=timing
vx ius serial ../in/img1.bin --app_start_address 0x00010000 --app_version 0x00000102 --serial_port nosuch
end

begin ius-serial-port-not-a-terminal
mask=timing
vx ius serial ../in/img1.bin --app_start_address 0x00010000 --app_version 0x00000102 --serial_port ../in/img1.bin
end

begin ius-serial-missing-image
mask=timing
vx ius serial nosuch.bin --app_start_address 0x00010000 --app_version 0x00000102 --serial_port nosuch
end

begin ius-serial-bad-hex
mask=timing
vx ius serial ../in/img1.bin --app_start_address 0x00010000 --app_version 0x1FFFFFFFF --serial_port nosuch
end

# ---------------------------------------------------------------- images with addresses

linked() { # SLOT IMAGE: the slot's options for an image linked for 0x08010000
    echo --"$1"_start_address 0x08010000 --"$1"_version 0x00000100 --"$1"_bin "$2"
}

begin pack-ota-from-elf
# shellcheck disable=SC2046
vx pack ota firmware $(linked app1 ../in/app.elf)
end

begin pack-ota-elf-for-another-slot
# shellcheck disable=SC2046
vx pack ota firmware $(app1 ../in/app.elf)
end

begin bootsetting-generate-from-hex
# shellcheck disable=SC2046
vx bootsetting generate BootSetting.bin $(linked bank1 ../in/app.hex) --bank1_activation yes
end

begin ius-serial-from-srec
mask=timing
start_emulator --once --image received.bin
vx ius serial ../in/app.srec --app_start_address 0x08010000 --app_version 0x00000102 --serial_port tty
stop_emulator once
end

echo "snapshot written to $out ($(find "$out" -name status | wc -l | tr -d ' ') cases)"
