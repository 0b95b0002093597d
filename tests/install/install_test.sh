#!/bin/sh
# Installs a configured and built tree into a scratch folder with DESTDIR and
# checks what lands there: exactly the expected files under the configured
# prefix, programs that run, and gzip files without a name or date in them.
# Usage: tests/install/install_test.sh <build dir>
set -eu
build=$1
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
case $prefix in
    /usr) zsh_dir=share/zsh/vendor-completions ;;
    *) zsh_dir=share/zsh/site-functions ;;
esac
destdir=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-install-XXXXXX")
trap 'rm -rf "$destdir"' EXIT
DESTDIR=$destdir cmake --install "$build" >/dev/null
root=$destdir$prefix

expected=$(sort <<LIST
bin/vorlax
bin/vorlax-device-emulator
share/bash-completion/completions/vorlax
share/doc/vorlax/changelog.gz
share/doc/vorlax/copyright
share/doc/vorlax/manual.md
share/man/man1/vorlax-device-emulator.1.gz
share/man/man1/vorlax.1.gz
$zsh_dir/_vorlax
LIST
)
installed=$(cd "$destdir" && find . -type f | sed "s|^\./${prefix#/}/||; s|^\./|outside the prefix: /|" | sort)
if [ "$installed" != "$expected" ]; then
    echo "installed under $prefix:"; echo "$installed"; echo "expected:"; echo "$expected"
    exit 1
fi

"$root/bin/vorlax" version | grep -q '^Vorlax Version : '
"$root/bin/vorlax-device-emulator" --help | grep -q -- '--baud'
for gz in share/man/man1/vorlax.1.gz share/man/man1/vorlax-device-emulator.1.gz share/doc/vorlax/changelog.gz; do
    # gzip -n: no file name (flag byte 3) and no date (bytes 4 to 7) in the header.
    header=$(od -An -tx1 -N8 "$root/$gz" | tr -d ' \n')
    case $header in
        1f8b0800000000*) ;;
        *) echo "$gz: gzip header $header carries a name or a date"; exit 1 ;;
    esac
done
gzip -dc "$root/share/man/man1/vorlax.1.gz" | grep -q '^\.TH "vorlax" "1"'
echo "install: $(echo "$expected" | wc -l) files under $prefix, as expected"
