#!/usr/bin/env bash
# A Debian unstable root for the interpreters this machine has no build of:
# Python 3.14 and 3.15 and their debug builds (python3.14d, python3.15d).
#
#   scripts/sid-root.sh setup              make the root, or bring it up to date
#   scripts/sid-root.sh run CMD [ARG...]   CMD inside the root, in this worktree
#   scripts/sid-root.sh make [ARG...]      the same as: run make ARG...
#   scripts/sid-root.sh has PYVER          exit 0 if the root provides PYVER
#                                          (3.14, 3.15, 3.14d, 3.15d); makes nothing
#
# The root lives in .venv/sid-root (VELTRANE_SID_ROOT elsewhere), made with
# `debootstrap --variant=minbase sid` from Debian's mirror (VELTRANE_SID_MIRROR),
# debootstrap itself installed from this machine's Debian when missing. In it,
# apt-get installs the interpreters (with -dev and -venv), the debug builds
# that Debian has, g++, make and openssl. A stamp records the package list,
# so a second run installs only what is new; `setup --upgrade` also runs
# apt-get upgrade in the root.
#
# Every run happens in a mount namespace of its own (unshare), so the mounts
# vanish with the run however it ends and the machine never sees them: /proc,
# /dev (with /dev/shm and /dev/pts), this worktree at its own path (so paths
# in logs and build files mean the same inside and out), the machine's / at
# /host (scripts/host-compiler.sh runs this machine's compiler through it),
# and the root's own /var/lib/veltrane/venv over the worktree's .venv, so the
# virtual environments made inside the root never meet the machine's. Build
# directories are per interpreter (build/3.14, ...) and shared. The machine's
# CA bundle is copied into the root before each run, so pip trusts what the
# machine's pip trusts.
#
# Locks make concurrent runs safe: runs share one; setups go one at a time,
# and a setup that has to change an existing root waits for the runs to end.
set -euo pipefail

worktree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sid=${VELTRANE_SID_ROOT:-$worktree/.venv/sid-root}
mirror=${VELTRANE_SID_MIRROR:-http://deb.debian.org/debian}
lock=$sid.lock
stamp=$sid/var/lib/veltrane/stamp
ca_bundle=/etc/ssl/certs/ca-certificates.crt

# Interpreters the root provides, and the packages it needs for them and
# for the build (g++, and clang for CXX=clang++), the tests and the wheels.
sid_pyvers=(3.14 3.15)
packages=(g++ clang make openssl ca-certificates util-linux)
optional_packages=()
for v in "${sid_pyvers[@]}"; do
    packages+=("python$v" "python$v-dev" "python$v-venv")
    optional_packages+=("python$v-dbg")
done

log() { echo "sid-root.sh: $*" >&2; }

usage() {
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# in_namespace CMD...: CMD in a private mount namespace with the root's
# mounts in place.
in_namespace() {
    unshare --mount --propagation private -- bash -euo pipefail -c '
        sid=$1 worktree=$2
        shift 2
        mount -t proc proc "$sid/proc"
        mount --rbind /dev "$sid/dev"
        mkdir -p "$sid/host" "$sid$worktree" "$sid/var/lib/veltrane/venv"
        mount --rbind / "$sid/host"
        mount --bind "$worktree" "$sid$worktree"
        if [[ -d $worktree/.venv ]]; then
            mount --bind "$sid/var/lib/veltrane/venv" "$sid$worktree/.venv"
        fi
        exec "$@"' sid-namespace "$sid" "$worktree" "$@"
}

# in_root CMD...: CMD run by the root, in the worktree, with the caller's
# environment less what names this machine's own tools.
in_root() {
    in_namespace chroot "$sid" /usr/bin/env \
        -u PYENV_ROOT -u PYENV_VERSION -u VIRTUAL_ENV -u PIP_FIND_LINKS -u LD_LIBRARY_PATH \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        VELTRANE_SID_ROOT_HOST="$sid" VELTRANE_IN_SID_ROOT=1 \
        /bin/bash -c 'cd "$1" && shift && exec "$@"' sid-run "$worktree" "$@"
}

wanted_key() {
    { printf '%s\n' "${packages[@]}" "${optional_packages[@]}"; } | sha256sum | cut -d' ' -f1
}

up_to_date() {
    [[ -f $stamp && $(cat "$stamp") == "$(wanted_key)" ]]
}

copy_ca_bundle() {
    # After ca-certificates is installed, its own bundle is replaced with the
    # machine's; a package update may write it back, so this runs each time.
    if [[ -f $ca_bundle ]] && ! cmp -s "$ca_bundle" "$sid$ca_bundle"; then
        mkdir -p "$sid/etc/ssl/certs"
        cp "$ca_bundle" "$sid$ca_bundle"
    fi
}

# Headers for scripts/host-compiler.sh: Debian's pyconfig.h includes
# <x86_64-linux-gnu/python3.X/pyconfig.h>, which the machine's compiler must
# find without the root's /usr/include (and its C library's headers) on the
# path. This directory holds only the interpreters' multiarch headers.
stage_headers() {
    local stage=$sid/var/lib/veltrane/include dir
    rm -rf "$stage"
    mkdir -p "$stage"
    for dir in "$sid"/usr/include/*-linux-gnu/python3.*; do
        [[ -d $dir ]] || continue
        mkdir -p "$stage/$(basename "$(dirname "$dir")")"
        # Relative, so that the link holds inside the root and outside.
        ln -sr "$dir" "$stage/$(basename "$(dirname "$dir")")/$(basename "$dir")"
    done
}

setup() {
    local upgrade=${1:-0} start=$SECONDS
    if [[ ! -x $sid/usr/bin/apt-get ]]; then
        if ! command -v debootstrap >/dev/null 2>&1; then
            log "installing debootstrap"
            apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
        fi
        log "debootstrap --variant=minbase sid into $sid (from $mirror)"
        rm -rf "$sid.partial"
        mkdir -p "$(dirname "$sid")"
        debootstrap --variant=minbase sid "$sid.partial" "$mirror" >"$sid.debootstrap.log" 2>&1 || {
            log "debootstrap failed; its log: $sid.debootstrap.log"
            tail -n 20 "$sid.debootstrap.log" >&2
            return 1
        }
        # Only a complete root takes the final name.
        rm -rf "$sid"
        mv "$sid.partial" "$sid"
        log "root made in $(( SECONDS - start ))s"
    fi
    if (( upgrade )) || ! up_to_date; then
        local have=() p
        # The archive this machine reaches may be a frozen copy whose Release
        # files are past their Valid-Until date; the machine's own apt is set
        # the same way.
        echo 'Acquire::Check-Valid-Until "false";' >"$sid/etc/apt/apt.conf.d/99veltrane"
        in_root apt-get update -qq
        for p in "${optional_packages[@]}"; do
            if in_root apt-cache show "$p" >/dev/null 2>&1; then have+=("$p"); else log "Debian unstable has no $p"; fi
        done
        log "apt-get install ${packages[*]} ${have[*]}"
        in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" "${have[@]}" >/dev/null
        if (( upgrade )); then in_root apt-get upgrade -y -qq >/dev/null; fi
        in_root apt-get clean
        stage_headers
        wanted_key >"$stamp"
        log "root ready after $(( SECONDS - start ))s: $(in_root sh -c 'for p in /usr/bin/python3.1[0-9]*; do case $p in *-config) ;; *) printf "%s " "$("$p" -c "import sys; print(sys.executable, sys.version.split()[0])")";; esac; done')"
    fi
    copy_ca_bundle
}

# Holds the shared lock on descriptor 9 with the root up to date. Setups go
# one at a time under a lock of their own, so that runs need not wait for
# each other; only a setup that changes an existing root also takes the
# runs' lock alone, waiting until no run is inside.
current() {
    [[ -x $sid/usr/bin/apt-get ]] && up_to_date && [[ $1 == 0 ]]
}
ready() {
    local upgrade=${1:-0}
    exec 9>"$lock"
    flock -s 9
    if current "$upgrade"; then
        copy_ca_bundle
        return 0
    fi
    flock -u 9
    exec 8>"$lock.setup"
    flock 8
    if current "$upgrade"; then
        copy_ca_bundle
    else
        flock 9
        setup "$upgrade"
    fi
    flock -s 9
    exec 8>&-
}

cmd=${1:-}
[[ -n $cmd ]] || usage
shift
case $cmd in
    has)
        v=${1:-}
        for p in "${sid_pyvers[@]}"; do
            if [[ $v == "$p" || $v == "${p}d" ]]; then exit 0; fi
        done
        exit 1
        ;;
    setup)
        upgrade=0
        [[ ${1:-} == --upgrade ]] && upgrade=1
        if [[ $EUID != 0 ]]; then log "needs root (debootstrap, chroot and mounts)"; exit 1; fi
        mkdir -p "$(dirname "$sid")"
        ready "$upgrade"
        ;;
    run|make)
        if [[ $EUID != 0 ]]; then log "needs root (debootstrap, chroot and mounts)"; exit 1; fi
        [[ $cmd == make ]] && set -- make "$@"
        (( $# )) || usage
        mkdir -p "$(dirname "$sid")"
        ready 0
        in_root "$@"
        ;;
    *) usage ;;
esac
