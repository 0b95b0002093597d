#!/bin/sh
# Tests a Debian package of Vorlax as it ships: unpacks it with dpkg-deb into
# a scratch root (nothing is installed) and checks its file list and control
# fields, runs the programs, renders both manual pages with man and runs both
# completion tests on the packaged completion files.
# Usage: tests/install/package_check.sh <vorlax_*.deb>
set -eu
deb=$1
tests=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-package-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

fail() {
    echo "package check: $*" >&2
    exit 1
}

expected="/usr/bin/vorlax
/usr/bin/vorlax-device-emulator
/usr/share/bash-completion/completions/vorlax
/usr/share/doc/vorlax/changelog.gz
/usr/share/doc/vorlax/copyright
/usr/share/doc/vorlax/manual.md
/usr/share/man/man1/vorlax-device-emulator.1.gz
/usr/share/man/man1/vorlax.1.gz
/usr/share/zsh/vendor-completions/_vorlax"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
[ "$files" = "$expected" ] || fail "the package holds
$files
expected
$expected"

version=$(dpkg-deb -f "$deb" Version)
for field in Depends Description Section Maintainer; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends does not name libcrypto's package"
for program in vorlax vorlax-device-emulator; do
    file -b "$root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done

out=$("$root/usr/bin/vorlax" version)
[ "$out" = "Vorlax Version : $version" ] || fail "vorlax version says '$out', the package is $version"
"$root/usr/bin/vorlax-device-emulator" --help | grep -q -- '--baud' || fail "the emulator gives no help page"

for page in vorlax vorlax-device-emulator; do
    rendered=$(MANWIDTH=80 MANPAGER=cat man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1)
    echo "$rendered" | grep -q "^ *$page - " || fail "man -l $page.1.gz shows no NAME line:
$rendered"
    echo "$rendered" | grep -q "Vorlax $version" || fail "$page.1.gz is not dated for version $version"
done
MANWIDTH=80 MANPAGER=cat man -l "$root/usr/share/man/man1/vorlax.1.gz" | head -n 12

"$tests/../docs/completion_test.sh" "$root/usr/share/bash-completion/completions/vorlax"
zsh -n "$root/usr/share/zsh/vendor-completions/_vorlax"
"$tests/../docs/zsh_completion_test.zsh" "$root/usr/share/zsh/vendor-completions/_vorlax"
echo "package check: $deb ($version) passed"
