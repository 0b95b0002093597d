#!/bin/sh
# make test-fresh: the README's two commands, `make demo` and `make test`, on
# a clean Debian 12 as a new user has it: a minimal root (debootstrap
# --variant=minbase) with git and make added and nothing else, holding a
# clean clone of the commit checked out here (not the work tree's changes).
#
# The minimal root is built once a week into the user's cache folder and kept
# there as it came out of debootstrap; every run works in a fresh copy of it,
# in WORK/root, which the next run replaces. The downloaded .deb files are
# kept in the cache too (apt installs them anew each run, it only skips the
# download). The chroot runs in mount and PID namespaces of its own: its
# mounts and processes end with it, also when this script is killed.
# Usage: scripts/test_fresh.sh [WORK]    (as root; JOBS=n for the builds)
set -eu

say() { echo "test-fresh: $*" >&2; }
fail() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
for tool in debootstrap unshare chroot git; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh fresh installs it)"
done

source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mkdir -p "${1:-build-fresh}" && cd "${1:-build-fresh}" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vorlax
suite=bookworm
commit=$(git -C "$source_dir" rev-parse HEAD)

# The machine's own Debian mirrors, "URI SUITE" per line, from either form of
# apt source (deb822 stanzas or one-line entries); the main suite comes first.
debian_sources() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        case "$f" in
        *.sources)
            awk 'BEGIN { RS = ""; FS = "\n" }
                 {
                     types = uris = suites = ""
                     for (i = 1; i <= NF; i++) {
                         if ($i ~ /^Types:/) types = $i
                         if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                         if ($i ~ /^Suites:/) { suites = $i; sub(/^Suites:[ \t]*/, "", suites) }
                     }
                     if (types !~ /[ \t]deb([ \t]|$)/) next
                     n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
                     for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j]
                 }' "$f"
            ;;
        *) awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if (i > 2) i++; print $i, $(i + 1) }' "$f" ;;
        esac
    done | awk -v suite="$suite" '$2 == suite || index($2, suite "-") == 1' | sort -k2,2 -u
}
sources=$(debian_sources)
mirror=$(echo "$sources" | awk -v suite="$suite" '$2 == suite { print $1; exit }')
[ -n "$mirror" ] || fail "no Debian $suite mirror found in /etc/apt"

# Unmounts whatever is still mounted below a folder (deepest first), then
# removes it; refuses to remove a folder below which something stays mounted.
remove_root() {
    [ -e "$1" ] || return 0
    awk -v top="$1/" 'index($2, top) == 1 { print $2 }' /proc/self/mounts | sort -r |
        while read -r point; do umount "$point" 2>/dev/null || umount -l "$point"; done
    if awk -v top="$1/" 'index($2, top) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
        fail "something is still mounted below $1: not removing it"
    fi
    rm -rf --one-file-system "$1"
}

# The minimal root, once a week (its packages are the week's).
week=$(date -u +%G-W%V)
base=$cache/debian12-minbase-$week
mkdir -p "$cache/debs/partial"
# One run at a time per user: the runs share the root and the .deb cache.
exec 9>"$cache/test_fresh.lock"
flock 9
if [ ! -d "$base" ]; then
    say "building a minimal Debian 12 root in $base (once a week)"
    remove_root "$base.partial"
    # In a mount namespace of its own, as the chroot below: nothing it mounts outlives it.
    unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$base.partial" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    # A machine's apt keeps no .deb files after installing them.
    rm -f "$base.partial"/var/cache/apt/archives/*.deb
    mv "$base.partial" "$base"
    rm -f "$cache"/debs/*.deb
    for old in "$cache"/debian12-minbase-*; do
        [ "$old" = "$base" ] || remove_root "$old"
    done
fi

say "a fresh copy of the root in $work/root"
remove_root "$work/root"
cp -a "$base" "$work/root"
root=$work/root
echo "$sources" | awk '{ print "deb", $1, $2, "main" }' >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
clone=$root/root/vorlax
git clone --quiet --no-hardlinks "$source_dir" "$clone"
git -C "$clone" checkout --quiet --detach "$commit"
say "commit $(git -C "$clone" log -1 --format='%h %s')"

# Inside: a private /proc and /dev/pts, the host's /dev nodes and the .deb
# cache bound in; git and make, then the README's two commands, as root (as
# CI runs them), with no standard input and a plain environment.
inside='
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends git make >/dev/null
cd /root/vorlax
echo "test-fresh: make demo" >&2
make demo JOBS=$JOBS
echo "test-fresh: make test" >&2
make test JOBS=$JOBS
'
status=0
unshare --mount --propagation private --pid --fork --kill-child sh -c '
    set -eu
    root=$1 debs=$2 jobs=$3 inside=$4
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    mkdir -p "$root/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    mount -t tmpfs tmpfs "$root/dev/shm"
    mount --bind "$debs" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 TERM=dumb JOBS="$jobs" /bin/sh -c "$inside"
' test-fresh "$root" "$cache/debs" "$jobs" "$inside" </dev/null || status=$?
# The namespace's mounts are gone with it; the root stays for a look until the next run.
[ "$status" -eq 0 ] || fail "the README's commands failed on a clean Debian 12 (the tree is in $clone)"
say "make demo and make test pass on a clean Debian 12"
