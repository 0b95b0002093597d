#!/bin/bash
# The same commands with the same inputs through vorlax and through vorlax.exe
# under Wine, compared:
# - every case of tests/behaviour_snapshot.sh, its Windows run through a
#   wrapper that gives vorlax.exe's output with LF line ends (after checking
#   that each of its lines ends in CR LF) and the system's texts as POSIX words
#   them; the snapshots must be the same but for file modes, config.txt's
#   CR LF (and the sizes that follow from it) and the cases of symbolic links,
#   which Windows does not follow;
# - unsigned archives entry by entry (name, date, attributes, method, content;
#   config.txt apart from its CR LF), records byte for byte;
# - signed packages by `inspect --public_key` on the other platform, generated
#   keys by their public halves, every package and record by `inspect` (text
#   and JSON) on both, the hostile archives of tests/inspect included.
# Usage (with WINEPREFIX set and Wine's server running, as run.sh does):
#   tests/windows/compare.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
windows_build=$(cd "${1:?windows build folder}" && pwd)
linux_build=$(cd "${2:?linux build folder}" && pwd)
: "${WINEPREFIX:?the Wine prefix}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-compare.XXXXXX")
trap 'rm -f "$WINEPREFIX/dosdevices/com7"; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "compare.sh: $*"
    failures=$((failures + 1))
}

# ---------------------------------------------------------------- vorlax.exe
# As the Linux program would run: a pseudo-terminal given as --serial_port
# becomes COM7 (a link in the prefix) and is named as given in the output.
cat >"$work/vorlax-wine" <<EOF
#!/bin/bash
exe='$windows_build/vorlax.exe'
line_end_log='$work/line-ends.log'
EOF
cat >>"$work/vorlax-wine" <<'EOF'
args=()
port=
previous=
for arg in "$@"; do
    if [ "$previous" = --serial_port ] && [ -c "$(readlink -f "$arg")" ]; then
        port=$arg
        ln -sfn "$(readlink -f "$arg")" "$WINEPREFIX/dosdevices/com7"
        arg=COM7
    fi
    args+=("$arg")
    previous=$arg
done
out=$(mktemp) err=$(mktemp)
status=0
wine "$exe" "${args[@]}" >"$out" 2>"$err" || status=$?
for stream in out err; do
    file=${!stream}
    if [ -s "$file" ] && [ "$(grep -c $'\r$' "$file")" -ne "$(wc -l <"$file")" ]; then
        echo "vorlax $*: a line of std$stream without CR LF" >>"$line_end_log"
    fi
    sed -e 's/\r$//' -e 's/: \(File\|Path\) not found\("\{0,1\},\{0,1\}\)$/: No such file or directory\2/' \
        -e 's/: Access denied\("\{0,1\},\{0,1\}\)$/: Permission denied\1/' \
        -e 's/: \(File\|Path\) not found\(; vorlax ius ports lists the ports present\)$/: No such file or directory\2/' \
        ${port:+-e "s#COM7#$port#g"} "$file" >"$file.unix"
done
cat "$out.unix"
cat "$err.unix" >&2
rm -f "$out" "$err" "$out.unix" "$err.unix"
exit "$status"
EOF
chmod +x "$work/vorlax-wine"

# ---------------------------------------------------------------- snapshots
started=$(date +%s)
"$root/tests/behaviour_snapshot.sh" "$linux_build/vorlax" "$linux_build/tools/vorlax-device-emulator" \
    "$work/snapshot-linux" >"$work/snapshot-linux.log" 2>&1 </dev/null ||
    { cat "$work/snapshot-linux.log"; fail "the Linux snapshot failed"; }
"$root/tests/behaviour_snapshot.sh" "$work/vorlax-wine" "$linux_build/tools/vorlax-device-emulator" \
    "$work/snapshot-windows" >"$work/snapshot-windows.log" 2>&1 </dev/null ||
    { cat "$work/snapshot-windows.log"; fail "the Windows snapshot failed"; }
[ ! -s "$work/line-ends.log" ] || { cat "$work/line-ends.log"; fail "output lines without CR LF"; }
/usr/bin/python3 - "$work/snapshot-linux" "$work/snapshot-windows" <<'EOF' || fail "the snapshots differ"
import os, re, sys

linux, windows = sys.argv[1], sys.argv[2]
# Symbolic links: Windows does not follow a Unix one (docs/developing.md);
# a plain file named as the serial port: Windows opens devices by name only.
skipped = re.compile(r"link|^ius-serial-port-not-a-terminal$")
# A folder's or file's mode: Windows has access lists instead.
mode = re.compile(rb"^(file|folder|other) \S+ ", re.M)
# Lines with numbers that config.txt's CR LF changes: its size, the archive's.
config_sizes = re.compile(rb"config\.txt|^Zip file size:|^\d+ files, ")


def normalized(path, text, side):
    name = os.path.basename(path)
    if name == "files":
        text = mode.sub(rb"\1 <mode> ", text)
    if name == "config.txt" and side == "windows":
        if text and text.count(b"\r\n") != text.count(b"\n"):
            print(f"{path}: config.txt without CR LF line ends")
            return None
        text = text.replace(b"\r\n", b"\n")
    if name in ("files", "forms", "listing"):
        lines = text.split(b"\n")
        text = b"\n".join(re.sub(rb"\d+", b"N", line) if config_sizes.search(line) else line for line in lines)
    return text


def files_under(top):
    found = set()
    for folder, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), top))
    return found


different = 0
cases = sorted(set(os.listdir(linux)) | set(os.listdir(windows)))
for case in cases:
    if skipped.search(case):
        continue
    ours, theirs = os.path.join(linux, case), os.path.join(windows, case)
    if os.path.isfile(ours) and os.path.isfile(theirs):  # inputs.txt
        if open(ours, "rb").read() != open(theirs, "rb").read():
            print(f"{case} differs")
            different += 1
        continue
    if not os.path.isdir(ours) or not os.path.isdir(theirs):
        print(f"{case}: only on one side")
        different += 1
        continue
    for relative in sorted(files_under(ours) | files_under(theirs)):
        a, b = os.path.join(ours, relative), os.path.join(theirs, relative)
        if not os.path.exists(a) or not os.path.exists(b):
            print(f"{case}/{relative}: only {'on Linux' if os.path.exists(a) else 'on Windows'}")
            different += 1
            continue
        left = normalized(a, open(a, "rb").read(), "linux")
        right = normalized(b, open(b, "rb").read(), "windows")
        if left != right:
            print(f"{case}/{relative} differs:\n  Linux:   {left!r}\n  Windows: {right!r}")
            different += 1
print(f"snapshots: {len(cases)} cases compared")
sys.exit(1 if different else 0)
EOF
echo "compare.sh: snapshots in $(($(date +%s) - started)) s"

# ---------------------------------------------------------------- across
mkdir -p "$work/linux" "$work/windows"
head -c 5000 /dev/urandom >"$work/a.bin"
head -c 70000 /dev/zero | tr '\0' 'b' >"$work/b.bin"
cp "$root/tests/fixtures/test_only_key.pem" "$work/k.pem"
for side in linux windows; do cp "$work/a.bin" "$work/b.bin" "$work/k.pem" "$work/$side/"; done
export SOURCE_DATE_EPOCH=1700000000

# on SIDE ARGS...: vorlax on that side, in its folder; the status in $work/status.
on() {
    local side=$1
    shift
    if [ "$side" = linux ]; then
        (cd "$work/linux" && "$linux_build/vorlax" "$@") || return
    else
        (cd "$work/windows" && "$work/vorlax-wine" "$@") || return
    fi
}
other() { [ "$1" = linux ] && echo windows || echo linux; }

# both NAME ARGS...: the command on each side; status, stdout and stderr must match.
both() {
    local name=$1
    shift
    for side in linux windows; do
        on "$side" "$@" >"$work/$side.$name.out" 2>"$work/$side.$name.err" </dev/null &&
            echo 0 >"$work/$side.$name.status" || echo $? >"$work/$side.$name.status"
    done
    for what in status out err; do
        cmp -s "$work/linux.$name.$what" "$work/windows.$name.$what" || {
            diff "$work/linux.$name.$what" "$work/windows.$name.$what" | head -20
            fail "$name: the $what differs (Linux <, Windows >)"
        }
    done
}

# inspected_on SIDE FILE ARGS...: FILE (from anywhere) inspected on SIDE as
# given.FILE's name, text and JSON; both sides must say the same.
inspect_both() {
    local file=$1 name
    shift
    name=given.$(basename "$file")
    cp "$file" "$work/linux/$name"
    cp "$file" "$work/windows/$name"
    both "inspect-$name" inspect "$name" "$@"
    both "inspect-json-$name" inspect "$name" --json "$@"
}

# Records byte for byte.
both bootsetting bootsetting generate BootSetting.bin --bank1_start_address 0x1000 --bank1_version 0x1 \
    --bank1_activation yes --bank1_bin a.bin --bank2_start_address 0x40000 --bank2_version 0x2 --bank2_bin b.bin
cmp -s "$work/linux/BootSetting.bin" "$work/windows/BootSetting.bin" || fail "BootSetting.bin differs"
both display bootsetting display BootSetting.bin

# Unsigned packages entry by entry.
both pack pack ota pkg --app1_start_address 0x1000 --app1_version 0x100 --app1_bin a.bin \
    --app2_start_address 0x20000 --app2_version 0x2 --app2_bin b.bin
/usr/bin/python3 - "$work/linux/pkg.zip" "$work/windows/pkg.zip" <<'EOF' || fail "the packages' entries differ"
import sys, zipfile

linux, windows = (zipfile.ZipFile(path) for path in sys.argv[1:])
fields = ("filename", "date_time", "compress_type", "flag_bits", "create_system", "create_version",
          "extract_version", "external_attr", "internal_attr", "extra", "comment")
ours, theirs = linux.infolist(), windows.infolist()
if [i.filename for i in ours] != [i.filename for i in theirs]:
    sys.exit(f"entries: {[i.filename for i in ours]} on Linux, {[i.filename for i in theirs]} on Windows")
for a, b in zip(ours, theirs):
    for field in fields:
        if getattr(a, field) != getattr(b, field):
            sys.exit(f"{a.filename}: {field} {getattr(a, field)!r} on Linux, {getattr(b, field)!r} on Windows")
    left, right = linux.read(a), windows.read(b)
    if a.filename == "config.txt":
        if right.count(b"\r\n") != right.count(b"\n") or b"\r" in left:
            sys.exit("config.txt: not CR LF on Windows and LF on Linux")
        right = right.replace(b"\r\n", b"\n")
    if left != right:
        sys.exit(f"{a.filename}: other content")
print(f"packages: {len(ours)} entries the same")
EOF

# Signed outputs, verified on the other platform.
for side in linux windows; do
    on "$side" pack otawithsigning spkg --private_key k.pem --app1_start_address 0x1000 --app1_version 0x100 \
        --app1_bin a.bin >/dev/null
    on "$side" pack sign pkg.zip --private_key k.pem --output resigned.zip >/dev/null
    for file in spkg.zip resigned.zip; do
        cp "$work/$side/$file" "$work/$(other "$side")/from-$side-$file"
        on "$(other "$side")" inspect "from-$side-$file" --public_key k.pem >"$work/cross.out" ||
            { cat "$work/cross.out"; fail "$file signed on $side fails inspect on $(other "$side")"; }
    done
done

# Keys by their public halves: a key made on one side gives the same public
# key on both.
for side in linux windows; do
    on "$side" keys generate-private-key "made-$side.pem" >/dev/null
    for reader in linux windows; do
        [ "$reader" = "$side" ] || cp "$work/$side/made-$side.pem" "$work/$reader/"
        on "$reader" keys generate-public-key "pub-$side" --private_key "made-$side.pem" >/dev/null
    done
    cmp -s "$work/linux/pub-$side.bin" "$work/windows/pub-$side.bin" ||
        fail "the key made on $side has other public halves"
done

# Every package and record on both sides, and the hostile archives.
for side in linux windows; do
    inspect_both "$work/$side/pkg.zip"
    inspect_both "$work/$side/BootSetting.bin"
    [ "$(cat "$work/$side.inspect-given.pkg.zip.status")" -eq 0 ] ||
        fail "the package made on $side fails inspect"
done
generator=$root/tests/inspect/make_hostile_packages.py
hostile=0
for case in $(/usr/bin/python3 "$generator" --list); do
    /usr/bin/python3 "$generator" "$work/linux/pkg.zip" "$case" "$work/$case.zip"
    inspect_both "$work/$case.zip"
    hostile=$((hostile + 1))
done

# A Windows path is shown as given.
mkdir -p "$work/windows/ota"
cp "$work/windows/pkg.zip" "$work/windows/ota/signed.zip"
on windows inspect 'ota\signed.zip' | grep -qxF 'File: ota\signed.zip' || fail "inspect does not show 'ota\\signed.zip'"

[ "$failures" -eq 0 ] || exit 1
echo "compare.sh: snapshots, records, packages, signatures, keys and $hostile hostile archives the same on both"
