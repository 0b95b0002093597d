#!/bin/bash
# Builds SoftHSM2 for x86_64-w64-mingw32 from Debian's source tarball, linked
# against the OpenSSL that scripts/windows_deps.sh builds, as one DLL that
# needs none but Windows' own: the PKCS#11 module the Windows tests load under
# Wine. Prints the path of that libsofthsm2.dll.
#
# Kept in the user's cache folder beside the libraries' prefix, named by a key
# made of the tarball's SHA-256, that prefix (whose name is the key of the
# compiler and OpenSSL) and this script, and reused while it exists. Quiet
# when the DLL is there already.
# Usage: scripts/windows_softhsm2.sh    (JOBS=n for the parallel build; default nproc)
set -euo pipefail

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vorlax
apt_dir=$cache/apt
sources=$cache/sources

# Only what a P-256 signing token needs: no GOST or EdDSA (their engines and
# curves are not in our OpenSSL), no p11-kit registration, no static library.
softhsm_options="-DCMAKE_BUILD_TYPE=Release -DENABLE_GOST=OFF -DENABLE_EDDSA=OFF -DENABLE_P11_KIT=OFF
-DENABLE_STATIC=OFF -DBUILD_TESTS=OFF"

say() { echo "windows_softhsm2: $*" >&2; }
fail() { say "$*"; exit 1; }

# The libraries' prefix, and with it the private apt setup and fresh source lists.
deps=$(JOBS=$jobs "$root/scripts/windows_deps.sh")
exec 9>"$cache/windows_softhsm2.lock"
flock 9

apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User="$(id -un)")
apt_log=$apt_dir/softhsm2.log
uris=$(apt-get -qq "${apt_private[@]}" source --print-uris softhsm2 </dev/null 2>"$apt_log") ||
    { cat "$apt_log" >&2; fail "apt-get source --print-uris softhsm2 failed"; }
read -r tarball sha256 < <(echo "$uris" | awk '$2 ~ /\.orig\.tar\.[a-z0-9]+$/ { sub(/^SHA256:/, "", $4); print $2, $4 }')
[ -n "${tarball:-}" ] || fail "no .orig tarball of softhsm2 in the source lists: $uris"

key_text="$tarball $sha256
deps: $(basename "$deps")
softhsm2: $softhsm_options
recipe: $(cat "$0" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)"
key=$(echo "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/softhsm2-mingw-w64-$key
if [ -f "$prefix/vorlax-softhsm2.txt" ]; then
    echo "$prefix/libsofthsm2.dll"
    exit 0
fi

started=$(date +%s)
say "building SoftHSM2 for Windows into $prefix ($jobs jobs)"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
build() {
    local what=$1
    shift
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "$what failed (the log's end is above)"; }
}

# Debian serves the .orig tarball (its .debian.tar.xz may be refused): the hash decides.
if ! echo "$sha256  $sources/$tarball" | sha256sum --check --status 2>/dev/null; then
    (cd "$work" && apt-get -qq "${apt_private[@]}" source --download-only softhsm2 </dev/null \
        >>"$apt_log" 2>&1) || true
    echo "$sha256  $work/$tarball" | sha256sum --check --status 2>/dev/null ||
        { cat "$apt_log" >&2; fail "could not download $tarball with its SHA-256"; }
    mkdir -p "$sources"
    mv "$work/$tarball" "$sources/$tarball"
fi
src=$work/softhsm2
mkdir -p "$src"
tar -xf "$sources/$tarball" -C "$src" --strip-components=1

# Three changes for mingw: its syslog and setenv stand-ins (src/lib/win32)
# linked into the module, and the RDRAND engine left out, as our OpenSSL is
# built without engines (OpenSSL's own generator serves).
/usr/bin/python3 - "$src" <<'EOF'
import sys
src = sys.argv[1]

def edit(path, old, new):
    path = src + "/" + path
    text = open(path).read()
    if old not in text:
        sys.exit(f"windows_softhsm2: {path} is not as expected")
    open(path, "w").write(text.replace(old, new, 1))

edit("src/lib/CMakeLists.txt", "            SoftHSM.cpp\n            )\n",
     "            SoftHSM.cpp\n            )\nif(WIN32)\n"
     "    list(APPEND SOURCES win32/syslog.cpp win32/setenv.cpp)\nendif()\n")
factory = "src/lib/crypto/OSSLCryptoFactory.cpp"
edit(factory, "#if !( OPENSSL_VERSION_NUMBER < 0x10100000L || defined(LIBRESSL_VERSION_NUMBER) )\n"
     "\t// Make sure RDRAND", "#ifndef OPENSSL_NO_ENGINE\n"
     "#if !( OPENSSL_VERSION_NUMBER < 0x10100000L || defined(LIBRESSL_VERSION_NUMBER) )\n"
     "\t// Make sure RDRAND")
edit(factory, "\t}\n\n\t// Initialise the one-and-only RNG", "\t}\n#endif\n\n\t// Initialise the one-and-only RNG")
edit(factory, "\t// Finish the rd_rand engine\n\tENGINE_finish(rdrand_engine);\n\tENGINE_free(rdrand_engine);\n"
     "\trdrand_engine = NULL;\n", "#ifndef OPENSSL_NO_ENGINE\n\tENGINE_finish(rdrand_engine);\n"
     "\tENGINE_free(rdrand_engine);\n\trdrand_engine = NULL;\n#endif\n")
EOF

# Its configure runs test programs (try_run): Wine runs them. FindOpenSSL on
# Windows wants a libssl too, which nothing here links: libcrypto stands in.
# The module links everything statically, the C++ runtime included.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck disable=SC2086
build "SoftHSM2 configure" cmake -S "$src" -B "$src/build" $softhsm_options \
    "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64.cmake" "-DVORLAX_WINDOWS_DEPS=$deps" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine "-DOPENSSL_ROOT_DIR=$deps" "-DSSL_EAY=$deps/lib/libcrypto.a" \
    "-DCMAKE_CXX_FLAGS=-I$src/src/lib/win32" "-DCMAKE_SHARED_LINKER_FLAGS=-static -static-libgcc -static-libstdc++"
build "SoftHSM2 build" cmake --build "$src/build" -j "$jobs" --target softhsm2
wineserver -k >/dev/null 2>&1 || true

stage=$work/stage
mkdir -p "$stage"
cp "$src/build/src/lib/libsofthsm2.dll" "$src/LICENSE" "$stage/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage/libsofthsm2.dll"
echo "$key_text" >"$stage/vorlax-softhsm2.txt"
mv "$stage" "$prefix"
say "built in $(($(date +%s) - started)) s"
echo "$prefix/libsofthsm2.dll"
