# A fresh minimal Debian 12 system for the bundle tests (bash; source it after
# tests/servers/lib.sh and servers_init, which gives WORK and on_exit).
#
#   root_skip_unless_possible   exits 77 (CTest's skip) unless the test runs as
#                               root and the cached root exists or debootstrap
#                               can reach the mirror
#   fresh_root DIR              unpacks a fresh copy of the cached root into a
#                               tmpfs at DIR (the root made once with debootstrap
#                               --variant=minbase bookworm), mounts /proc there;
#                               both are unmounted at exit
#   in_root DIR CMD...          runs CMD in the root (chroot; the host's network,
#                               so servers on the host's 127.0.0.1 answer)
#   root_apt_cache_in DIR       gives the root's apt the packages earlier runs
#                               fetched (the cache's apt-archives/)
#   root_apt_cache_out DIR      keeps what the root's apt fetched for the next run
#   root_enabled DIR            what starts at boot in the root: systemd's wants
#                               links and sysvinit's start links, sorted
#   root_processes DIR          processes whose root directory is DIR ("PID NAME")
#
# The cache: ${VEXA_TEST_ROOT_CACHE:-/var/cache/vexa-test-root}/bookworm.tar,
# outside the clone, so that a second run downloads nothing. Its scratch
# folders are removed whatever happens; only the tar file stays.

ROOT_CACHE=${VEXA_TEST_ROOT_CACHE:-/var/cache/vexa-test-root}
ROOT_TAR=$ROOT_CACHE/bookworm.tar
ROOT_MIRROR=${VEXA_TEST_ROOT_MIRROR:-http://deb.debian.org/debian}

root_skip_unless_possible() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: a chroot needs root"
        exit 77
    fi
    [ -f "$ROOT_TAR" ] && return 0
    if ! command -v debootstrap >/dev/null; then
        echo "SKIP: no cached root in $ROOT_TAR and no debootstrap (scripts/install-deps.sh)"
        exit 77
    fi
    if ! curl -sfI --max-time 20 "$ROOT_MIRROR/dists/bookworm/Release" >/dev/null; then
        echo "SKIP: no cached root in $ROOT_TAR and the mirror $ROOT_MIRROR is out of reach"
        exit 77
    fi
}

ROOT_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

root_remove() { bash "$ROOT_LIB_DIR/remove_root.sh" "$1"; }

_root_make_cache() {
    mkdir -p "$ROOT_CACHE"
    # One maker at a time; a second test waits for the first one's tar.
    exec {lock}> "$ROOT_CACHE/.lock"
    flock "$lock"
    if [ ! -f "$ROOT_TAR" ]; then
        local scratch
        scratch=$(mktemp -d "$ROOT_CACHE/make.XXXXXX")
        on_exit "bash '$ROOT_LIB_DIR/remove_root.sh' '$scratch'"
        echo "making the cached root (debootstrap --variant=minbase bookworm, once)"
        if ! debootstrap --variant=minbase bookworm "$scratch/root" "$ROOT_MIRROR" \
            > "$scratch/debootstrap.log" 2>&1; then
            tail -n 20 "$scratch/debootstrap.log"
            flock -u "$lock"
            return 1
        fi
        # Nothing of the host's apt downloads is needed again.
        rm -f "$scratch/root/var/cache/apt/archives/"*.deb
        tar -C "$scratch/root" --numeric-owner -cf "$scratch/bookworm.tar" . &&
            mv "$scratch/bookworm.tar" "$ROOT_TAR"
        root_remove "$scratch"
    fi
    flock -u "$lock"
}

fresh_root() {
    local dir=$1
    [ -f "$ROOT_TAR" ] || _root_make_cache || { fail "no Debian root could be made"; return 1; }
    mkdir -p "$dir"
    on_exit "bash '$ROOT_LIB_DIR/remove_root.sh' '$dir'"
    # In memory: unpacked in a second, gone with the unmount.
    mount -t tmpfs -o size=4g,mode=755 vexa-test-root "$dir" || { fail "no tmpfs for the root"; return 1; }
    tar -C "$dir" --numeric-owner -xf "$ROOT_TAR" || { fail "the cached root does not unpack"; return 1; }
    mount -t proc proc "$dir/proc" || { fail "no /proc in the root"; return 1; }
}

in_root() {
    local dir=$1
    shift
    chroot "$dir" "$@"
}

root_apt_cache_in() {
    mkdir -p "$ROOT_CACHE/apt-archives"
    cp "$ROOT_CACHE"/apt-archives/*.deb "$1/var/cache/apt/archives/" 2>/dev/null
    return 0
}

root_apt_cache_out() {
    cp -n "$1"/var/cache/apt/archives/*.deb "$ROOT_CACHE/apt-archives/" 2>/dev/null
    return 0
}

root_enabled() {
    (cd "$1/etc" && ls -d systemd/system/*.wants/* rc[2-5S].d/S* 2>/dev/null) | sort
}

root_processes() {
    local p root
    root=$(realpath "$1")
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] &&
            echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"
    done
    return 0
}
