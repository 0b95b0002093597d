#!/bin/bash
# Writes the Windows release archive vorlax-VERSION-windows-x86_64.zip:
# one folder of the same name holding vorlax.exe stripped, the manual for
# Windows (scripts/windows_manual.py), and LICENSES.txt with the licence of every
# library linked into the program (OpenSSL, libzip and utf8proc from the
# tarballs the prefix was built from; zlib, CLI11, nlohmann-json and the
# mingw-w64 and GCC runtimes from their Debian packages' copyright files).
# The entries are dated with the release in packaging/changelog.
# Usage: scripts/windows_package.sh WINDOWS_BUILD DEPS_PREFIX
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?windows build folder}" && pwd)
prefix=${2:?the prefix of scripts/windows_deps.sh}
sources=$(dirname "$prefix")/sources
version=$(sed -n 's/^project(vorlax VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=vorlax-$version-windows-x86_64
release_date=$(sed -n 's/^ -- .*>  //p' "$root/packaging/changelog" | head -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/$name"
x86_64-w64-mingw32-strip -o "$work/$name/vorlax.exe" "$build/vorlax.exe"
# The manual written for Windows users: its examples in cmd, and links only to what the archive holds.
/usr/bin/python3 "$root/scripts/windows_manual.py" "$work/$name/manual.md" --holds manual.md LICENSES.txt

# tarball_licence PACKAGE FILE: FILE of the tarball the prefix names for PACKAGE.
tarball_licence() {
    local tarball
    tarball=$(awk -v p="$1_" 'index($1, p) == 1 && $1 ~ /\.orig\.tar\./ { print $1; exit }' "$prefix/vorlax-deps.txt")
    if [ -z "$tarball" ] || [ ! -f "$sources/$tarball" ]; then
        echo "windows_package: no tarball of $1 in $sources" >&2
        exit 1
    fi
    tar -xOf "$sources/$tarball" --wildcards "*/$2"
}
section() {
    printf '\n%s\n%s\n\n' "$1" "$(printf '%*s' "${#1}" '' | tr ' ' '=')"
}
{
    echo "vorlax.exe $version links these libraries into itself; their licences follow."
    section "OpenSSL ($(awk '/^openssl_/ { sub(/^openssl_/, "", $1); sub(/\.orig.*/, "", $1); print $1 }' "$prefix/vorlax-deps.txt"))"
    tarball_licence openssl LICENSE.txt
    section "libzip"
    tarball_licence libzip LICENSE
    section "utf8proc"
    tarball_licence utf8proc LICENSE.md
    for package in libz-mingw-w64-dev:zlib libcli11-dev:CLI11 nlohmann-json3-dev:nlohmann-json \
        mingw-w64-x86-64-dev:"the mingw-w64 runtime and winpthreads" \
        gcc-mingw-w64-x86-64-posix-runtime:"the GCC runtime (libstdc++, libgcc)"; do
        section "${package#*:} (Debian's ${package%%:*})"
        cat "/usr/share/doc/${package%%:*}/copyright"
    done
} >"$work/$name/LICENSES.txt"

find "$work/$name" -exec touch -d "$release_date" {} +
rm -f "$build/$name.zip"
(cd "$work" && TZ=UTC zip -qrX "$build/$name.zip" "$name")
"$root/tests/windows/package_check.py" "$build/$name.zip" "$root/README.md"
echo "$build/$name.zip"
