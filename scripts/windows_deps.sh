#!/bin/bash
# Builds the libraries the Windows build links statically, for
# x86_64-w64-mingw32, from Debian's own source tarballs: OpenSSL 3.0, libzip
# and utf8proc (zlib comes built in libz-mingw-w64-dev). Prints the prefix
# that holds them, for cmake/mingw-w64.cmake's VORLAX_WINDOWS_DEPS.
#
# The prefix lives in the user's cache folder, named by a key made of the
# tarballs' SHA-256, the compiler's version and every build option (this
# script and the toolchain file included), and is reused while it exists: CI
# starts from a clean clone, so nothing in the tree would ever be reused.
# Quiet when the prefix is there already.
#
# The tarballs come through `apt-get source --download-only` with a private apt
# configuration (a deb-src copy of the machine's Debian sources, its own lists
# in the cache folder), so the machine's apt setup is left as it is.
# Usage: scripts/windows_deps.sh    (JOBS=n for the parallel build; default nproc)
set -euo pipefail

triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vorlax
apt_dir=$cache/apt
sources=$cache/sources
packages="openssl libzip utf8proc"

# Only what Vorlax uses: libcrypto without engines, loadable modules, sockets
# or the legacy provider. DSA stays, so that a DSA key is still named as such
# when it is refused. 3.0 knows no no-apps or no-docs: only libcrypto and
# its headers are built and installed.
openssl_options="no-shared no-engine no-module no-sock no-legacy no-tests"
# Stored and deflated entries only: no encryption, bzip2, lzma or zstd.
libzip_options="-DBUILD_SHARED_LIBS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
-DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
-DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF"
utf8proc_options="-DBUILD_SHARED_LIBS=OFF -DUTF8PROC_ENABLE_TESTING=OFF"
cmake_options="-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64.cmake"

say() { echo "windows_deps: $*" >&2; }
fail() { say "$*"; exit 1; }

command -v "$cc" >/dev/null || fail "$cc is missing (scripts/setup.sh windows installs it)"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$sources"

# One build at a time per user: a second run waits, then finds the prefix.
exec 9>"$cache/windows_deps.lock"
flock 9

# The machine's Debian sources as deb-src entries, in a file of our own.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >"$apt_dir/sources.list.d/debian-src.sources"
elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list.d/debian-src.list"
else
    fail "no Debian sources found in /etc/apt to take the source packages from"
fi
# Downloads as the caller: the _apt user cannot write into a private cache folder.
apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User="$(id -un)")
apt_log=$apt_dir/last.log
if ! apt-get -qq "${apt_private[@]}" update </dev/null >"$apt_log" 2>&1; then
    # Offline, the lists of the last run still name the tarballs of the prefix built then.
    ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1 || { cat "$apt_log" >&2; fail "apt-get update failed"; }
    say "apt-get update failed; using the source lists of the last run"
fi

# "'URI' NAME SIZE SHA256:HASH" for each file of each source package.
# shellcheck disable=SC2086
uris=$(apt-get -qq "${apt_private[@]}" source --print-uris $packages </dev/null 2>"$apt_log") ||
    { cat "$apt_log" >&2; fail "apt-get source --print-uris failed"; }
tarballs=$(echo "$uris" | awk '$2 ~ /\.orig\.tar\.[a-z0-9]+$/ { sub(/^SHA256:/, "", $4); print $2, $4 }')
[ "$(echo "$tarballs" | wc -l)" -eq 3 ] || fail "expected one .orig tarball for each of $packages, got: $tarballs"
tarball_of() { echo "$tarballs" | awk -v p="$1_" 'index($1, p) == 1 { print $1 }'; }
sha256_of() { echo "$tarballs" | awk -v p="$1_" 'index($1, p) == 1 { print $2 }'; }

compiler="$($cc -dumpfullversion) $(dpkg-query -W -f '${Package}=${Version} ' \
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev)"
key_text="$tarballs
$compiler
openssl: $openssl_options
libzip: $libzip_options
utf8proc: $utf8proc_options
cmake: $(cmake --version | head -n1) -DCMAKE_BUILD_TYPE=Release
recipe: $(cat "$0" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)"
key=$(echo "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/mingw-w64-$key
if [ -f "$prefix/vorlax-deps.txt" ]; then
    echo "$prefix"
    exit 0
fi

started=$(date +%s)
say "building OpenSSL, libzip and utf8proc for Windows into $prefix ($jobs jobs)"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tarballs, kept in the cache folder once their hash is right. The
# security suite may refuse a .dsc while serving its tarball: apt-get's status
# says nothing, the tarball's hash decides.
for package in $packages; do
    file=$(tarball_of "$package")
    if ! echo "$(sha256_of "$package")  $sources/$file" | sha256sum --check --status 2>/dev/null; then
        (cd "$work" && apt-get -qq "${apt_private[@]}" source --download-only "$package" </dev/null \
            >>"$apt_log" 2>&1) || true
        echo "$(sha256_of "$package")  $work/$file" | sha256sum --check --status 2>/dev/null ||
            { cat "$apt_log" >&2; fail "could not download $file with its SHA-256"; }
        mv "$work/$file" "$sources/$file"
    fi
    mkdir -p "$work/$package"
    tar -xf "$sources/$file" -C "$work/$package" --strip-components=1
done

# Installed under the final name into a staging folder, moved into place when
# all three are there: a stopped build never leaves a prefix to be reused.
stage=$work/stage
log=$work/build.log
build() {
    local what=$1
    shift
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "$what failed (the log's end is above)"; }
}

step_started=$(date +%s)
took() { say "$1 in $(($(date +%s) - step_started)) s"; step_started=$(date +%s); }
took "tarballs fetched and unpacked"
(
    cd "$work/openssl"
    # OPENSSLDIR is where a Windows OpenSSL looks for openssl.cnf; the build
    # machine's path would mean nothing there.
    # shellcheck disable=SC2086
    build "OpenSSL configure" ./Configure mingw64 $openssl_options "--prefix=$prefix" --libdir=lib \
        "--openssldir=C:/Program Files/Common Files/SSL" "CC=$cc" "AR=$triplet-ar" "RANLIB=$triplet-ranlib" \
        "RC=$triplet-windres"
    # libcrypto alone: nothing links libssl, a third of the build. install_dev
    # would build it, so the headers, the library and its .pc are copied here.
    build "OpenSSL headers" make build_generated
    build "OpenSSL build" make -j "$jobs" libcrypto.a libcrypto.pc
    mkdir -p "$stage$prefix/include/openssl" "$stage$prefix/lib/pkgconfig"
    cp include/openssl/*.h "$stage$prefix/include/openssl/"
    cp libcrypto.a "$stage$prefix/lib/"
    cp libcrypto.pc "$stage$prefix/lib/pkgconfig/"
)
took "OpenSSL $(tarball_of openssl | sed 's/^openssl_//; s/\.orig.*//')"
for package in libzip utf8proc; do
    options_var=${package}_options
    # shellcheck disable=SC2086
    build "$package configure" cmake -S "$work/$package" -B "$work/$package/build" $cmake_options \
        "-DCMAKE_INSTALL_PREFIX=$prefix" ${!options_var}
    build "$package build" cmake --build "$work/$package/build" -j "$jobs"
    DESTDIR=$stage build "$package install" cmake --install "$work/$package/build"
    took "$package $(tarball_of "$package" | sed "s/^${package}_//; s/\.orig.*//")"
done
# utf8proc's .pc names the define of its DLL build; a static library wants UTF8PROC_STATIC.
sed -i 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$stage$prefix/lib/pkgconfig/libutf8proc.pc"

echo "$key_text" >"$stage$prefix/vorlax-deps.txt"
mv "$stage$prefix" "$prefix"
say "all in $(($(date +%s) - started)) s"
echo "$prefix"
