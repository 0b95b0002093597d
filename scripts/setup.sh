#!/bin/sh
# Installs the Debian packages that the build, the tests and the other make
# targets need, when they are missing. Quiet when everything is present.
# Usage: scripts/setup.sh [group...]
#   groups: build (always), lint, fuzz, windows, bench, release, package, fresh, firmware
set -eu

packages_build="cmake g++ make pkg-config libcli11-dev libssl-dev libzip-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev openssl unzip zip python3 scdoc zsh libp11-kit-dev softhsm2 opensc strace libutf8proc-dev zlib1g-dev libarchive-dev libarchive-tools binutils-arm-none-eabi srecord"
# clang's preprocessor keys the cache of clang-tidy's results.
packages_lint="clang-tidy clang-format cppcheck clang"
packages_fuzz="clang libclang-rt-14-dev"
# The Windows build: the posix threading variant of mingw-w64 (the win32 one
# has no std::mutex), zlib for it, dpkg-dev for `apt-get source`, GoogleTest's
# sources for the Windows tests, Wine to run them (wine64, and wine for the
# `wine` command that starts it), `script` (bsdutils) for the console test
# and zip for the release archive.
packages_windows="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev googletest wine64 wine zip bsdutils"
packages_bench="libbenchmark-dev time zip unzip pigz coreutils util-linux"
# Debian's hardening flags come from dpkg-buildflags, for the package's tree
# that `make test-release` tests.
packages_release="dpkg-dev"
# The Arm cross compiler, for tests/fixtures/firmware/remake.sh alone: the
# tests read the files it made, which are committed (binutils-arm-none-eabi's
# objcopy and srecord's srec_cat, their oracles, are in the build group).
packages_firmware="gcc-arm-none-eabi"
# lintian pulls in many packages: only `make package` and CI ask for this group.
packages_package="dpkg-dev lintian man-db"
# `make test-fresh`: a minimal Debian root, entered in namespaces of its own.
packages_fresh="debootstrap util-linux git"

wanted="$packages_build"
for group in "$@"; do
    case "$group" in
        build) ;;
        lint) wanted="$wanted $packages_lint" ;;
        fuzz) wanted="$wanted $packages_fuzz" ;;
        windows) wanted="$wanted $packages_windows" ;;
        bench) wanted="$wanted $packages_bench" ;;
        release) wanted="$wanted $packages_release" ;;
        package) wanted="$wanted $packages_package" ;;
        fresh) wanted="$wanted $packages_fresh" ;;
        firmware) wanted="$wanted $packages_firmware" ;;
        *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=""
for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        SUDO="sudo -n"
    else
        echo "Missing Debian packages:$missing" >&2
        echo "Install them with:" >&2
        echo "  sudo apt-get install -y$missing" >&2
        exit 1
    fi
else
    SUDO=""
fi

echo "Installing Debian packages:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null >/dev/null
