#!/usr/bin/env bash
# Debian roots for what this machine has no build of: other Debian releases'
# interpreters (Python 3.14 and 3.15 from unstable, with their debug builds)
# and other processors (i386 natively, arm64, armhf and s390x emulated).
#
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] setup [--upgrade]
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] run CMD [ARG...]
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] make [ARG...]
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] has PYVER
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] build PYVER
#   scripts/debian-root.sh [--arch ARCH] [--suite SUITE] path
#
#   ARCH   amd64 (default), i386, arm64, armhf, s390x
#   SUITE  sid (default), trixie
#   setup  make the root, or bring it up to date; run: CMD inside the root,
#          in this worktree; has: exit 0 if the root provides PYVER (3.14,
#          3.14d, ...), making nothing; path: print where the root lives;
#          build: make an interpreter that the root builds from Debian's
#          sources (3.13t, 3.13t-tsan: scripts/free-threaded.sh), once.
#
# Roots live outside the clone, in $VELTRANE_ROOT_CACHE (default
# $XDG_CACHE_HOME/veltrane/roots, or /var/cache/veltrane/roots), one per
# SUITE-ARCH, so every clone and worktree on the machine reuses them. Each is
# made with `debootstrap --variant=minbase --arch=ARCH SUITE`, from the
# mirror of this machine's apt sources (VELTRANE_DEBIAN_MIRROR overrides it;
# with neither, debootstrap's own default), debootstrap installed from this
# machine's Debian when missing. debootstrap works in SUITE-ARCH.partial, and
# only a complete root takes the final name, so an interrupted one is found
# and made afresh; an interrupted package installation is resumed. In the
# root, apt-get installs the suite's interpreters (with -dev and -venv), the
# debug builds Debian has, g++, make and openssl (an emulated root: the
# first interpreter alone, 3.14 in sid). A stamp records the package
# list, so a second run installs only what is new; `setup --upgrade` also runs
# apt-get upgrade in the root.
#
# arm64, armhf and s390x run under Debian's qemu-user-static through the
# kernel's binfmt_misc: setup installs qemu-user-static and binfmt-support
# when missing, mounts binfmt_misc and enables the emulator, or says what the
# kernel refused. Where PyPI has no cryptography wheel for the processor
# (i386, armhf, s390x), the root has Debian's python3-cryptography, and under
# emulation Debian's pytest, hypothesis, setuptools, wheel and pip too;
# scripts/venv.sh makes the environments with the system site packages and
# takes those from them (VELTRANE_SYSTEM_PACKAGES).
# For scripts/host-compiler.sh, setup also installs this machine's Debian
# cross compiler for the processor (g++-aarch64-linux-gnu, ...).
#
# Every run happens in a mount namespace of its own (unshare), so the mounts
# vanish with the run however it ends and the machine never sees them: /proc,
# /dev (with /dev/shm and /dev/pts), this worktree at its own path (so paths
# in logs and build files mean the same inside and out), the machine's / at
# /host (scripts/host-compiler.sh runs this machine's compiler through it),
# and the root's own /var/lib/veltrane/venvs/WORKTREE over the worktree's
# .venv, so the virtual environments made inside the root are the root's and
# this worktree's alone. The machine's CA bundle is copied into the root
# before each run, so pip trusts what the machine's pip trusts.
#
# Locks make concurrent runs safe: runs share one; setups go one at a time,
# and a setup that has to change an existing root waits for the runs to end.
set -euo pipefail

log() { echo "debian-root.sh: $*" >&2; }
die() { log "$*"; exit 1; }
usage() {
    sed -n '6,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# The processors: the emulator that runs them (none: this machine runs them
# itself) and whether their environments take Debian's cryptography because
# PyPI has no wheel for them.
declare -A qemu_of=([amd64]="" [i386]="" [arm64]=aarch64 [armhf]=arm [s390x]=s390x)
# Which requirements of requirements-test.txt the environments take from
# Debian (python3-NAME, in the root) instead of PyPI: cryptography where PyPI
# has no wheel for the processor, and under emulation the test tools too, as
# pip itself is slow there (about 5 minutes to fill one environment on arm64).
declare -A debian_packages=([amd64]="" [i386]="cryptography"
                            [arm64]="pip pytest hypothesis setuptools wheel"
                            [armhf]="pip pytest hypothesis setuptools wheel cryptography"
                            [s390x]="pip pytest hypothesis setuptools wheel cryptography")
# Debian's cross compiler for each processor (g++-TRIPLET on this x86-64
# machine), which scripts/host-compiler.sh runs for the root.
declare -A cross_of=([amd64]="" [i386]=i686-linux-gnu [arm64]=aarch64-linux-gnu
                     [armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
# The processor model qemu emulates, where its default is slow: Debian's
# arm64 binaries carry pointer authentication, which qemu's default model
# computes with the architected QARMA cipher, ten times slower than the
# rest of the emulation; pauth-impdef keeps every instruction but uses a
# cheap cipher of qemu's own (a Python loop: 6.3 s by default, 0.95 s so).
declare -A qemu_cpu_of=([arm64]="max,pauth-impdef=on")
# The processor a root of a 32-bit x86 userland must report (uname -m, and
# so the wheel tags), which the x86-64 kernel would not say by itself.
declare -A personality_of=([i386]=i686)
# The releases and the interpreters each provides; pypy3.X is the release's
# pypy3 package.
declare -A pyvers_of=([sid]="3.14 3.15" [trixie]="3.13 pypy3.11")
# The interpreters a root builds from Debian's sources on first use
# (`build PYVER`): free-threaded CPython 3.13 and its ThreadSanitizer build,
# by scripts/free-threaded.sh, in x86-64's unstable root only.
declare -A built_pyvers_of=([sid-amd64]="3.13t 3.13t-tsan")

arch=amd64
suite=sid
while (( $# )); do
    case $1 in
        --arch) arch=${2:-}; shift 2 ;;
        --arch=*) arch=${1#--arch=}; shift ;;
        --suite) suite=${2:-}; shift 2 ;;
        --suite=*) suite=${1#--suite=}; shift ;;
        -h|--help) usage ;;
        *) break ;;
    esac
done
[[ -n $arch && -v qemu_of[$arch] ]] ||
    die "unknown ARCH '$arch'; known: ${!qemu_of[*]}"
[[ -n $suite && -v pyvers_of[$suite] ]] ||
    die "unknown SUITE '$suite'; known: ${!pyvers_of[*]}"

worktree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Every emulated program, debootstrap's included, reads it from its
# environment.
if [[ -n ${qemu_cpu_of[$arch]:-} ]]; then export QEMU_CPU=${qemu_cpu_of[$arch]}; fi
cache=${VELTRANE_ROOT_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/veltrane/roots}}
cache=${cache:-/var/cache/veltrane/roots}
root=$cache/$suite-$arch
lock=$root.lock
stamp=$root/var/lib/veltrane/stamp
venvs=/var/lib/veltrane/venvs$worktree
ca_bundle=/etc/ssl/certs/ca-certificates.crt
qemu=${qemu_of[$arch]}
cross=${cross_of[$arch]}

read -r -a suite_pyvers <<<"${pyvers_of[$suite]}"
packages=(g++ make openssl ca-certificates util-linux)
optional_packages=()
if [[ -n $qemu ]]; then
    # Under emulation every package script runs emulated too (byte-compiling
    # the standard library most of all), so an emulated root has the suite's
    # first interpreter only, without its debug build or clang.
    suite_pyvers=("${suite_pyvers[0]}")
else
    # clang for the compiler lanes, valgrind for make instructions/valgrind.
    packages+=(clang valgrind)
fi
for p in ${debian_packages[$arch]}; do packages+=("python3-$p"); done
for v in "${suite_pyvers[@]}"; do
    if [[ $v == pypy* ]]; then
        packages+=(pypy3 pypy3-dev pypy3-venv)
        continue
    fi
    packages+=("python$v" "python$v-dev" "python$v-venv")
    [[ -n $qemu ]] || optional_packages+=("python$v-dbg")
done

# The mirror of this machine's apt sources: the first Debian archive (not
# the security one) named in one-line or deb822 form; none leaves the
# choice to debootstrap.
apt_mirror() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f $f ]] || continue
        sed -n -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' -e 's/^URIs: *//p' "$f" | tr ' ' '\n'
    done | grep -E '^(https?|file)://.*/debian/?$' | head -n 1 || true
}
mirror=${VELTRANE_DEBIAN_MIRROR:-${VELTRANE_SID_MIRROR:-$(apt_mirror)}}

# Installs Debian packages on this machine: one setup at a time (the roots'
# setups may run side by side), and apt-get update only when the lists lack
# them.
apt_host_install() {
    log "installing $* on this machine"
    mkdir -p "$cache"
    (
        flock 7
        local apt=(apt-get -o DPkg::Lock::Timeout=300)
        export DEBIAN_FRONTEND=noninteractive
        "${apt[@]}" install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 ||
            { "${apt[@]}" update -qq && "${apt[@]}" install -y -qq --no-install-recommends "$@" >/dev/null; }
    ) 7>"$cache/.host-apt.lock" || die "could not install $* (Debian: apt-get install $*)"
}

# The emulator for a foreign processor, registered with the kernel with the
# F flag (the kernel keeps it open, so it works inside the root too). Runs
# before anything is made, and says what is missing.
ensure_emulation() {
    [[ -n $qemu ]] || return 0
    local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu
    if [[ ! -e /usr/share/binfmts/qemu-$qemu ]] || ! command -v update-binfmts >/dev/null 2>&1; then
        apt_host_install qemu-user-static binfmt-support
    fi
    if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            die "$arch needs the kernel's binfmt_misc, and mounting it on /proc/sys/fs/binfmt_misc was refused" \
                "(a kernel without CONFIG_BINFMT_MISC, or a container: then register qemu-user-static's emulators" \
                "on the host, e.g. apt-get install qemu-user-static binfmt-support there)"
    fi
    if [[ ! -e $entry ]] || [[ $(head -n 1 "$entry") != enabled ]]; then
        update-binfmts --import "qemu-$qemu" >/dev/null 2>&1 || true
        update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
    fi
    [[ -e $entry && $(head -n 1 "$entry") == enabled ]] ||
        die "the kernel did not accept the $arch emulator (qemu-$qemu in /proc/sys/fs/binfmt_misc);" \
            "try: update-binfmts --enable qemu-$qemu"
    grep -q '^flags:.*F' "$entry" ||
        die "the $arch emulator is registered without the F flag, so it cannot run inside a root;" \
            "Debian's qemu-user-static registers it with F (update-binfmts --disable qemu-$qemu, then --enable)"
}

# in_namespace CMD...: CMD in a private mount namespace with the root's
# mounts in place.
in_namespace() {
    unshare --mount --propagation private -- bash -euo pipefail -c '
        root=$1 worktree=$2 venvs=$3
        shift 3
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root/host" "$root$worktree" "$root$venvs"
        mount --rbind / "$root/host"
        mkdir -p "$worktree/.venv"
        mount --bind "$worktree" "$root$worktree"
        mount --bind "$root$venvs" "$root$worktree/.venv"
        exec "$@"' root-namespace "$root" "$worktree" "$venvs" "$@"
}

# in_root CMD...: CMD run by the root, in the worktree, with the caller's
# environment less what names this machine's own tools.
in_root() {
    local personality=()
    if [[ -n ${personality_of[$arch]:-} ]]; then personality=(setarch "${personality_of[$arch]}"); fi
    in_namespace "${personality[@]}" chroot "$root" /usr/bin/env \
        -u PYENV_ROOT -u PYENV_VERSION -u VIRTUAL_ENV -u PIP_FIND_LINKS -u LD_LIBRARY_PATH \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        VELTRANE_ROOT_HOST="$root" VELTRANE_IN_ROOT=1 \
        VELTRANE_ROOT_ARCH="$arch" VELTRANE_ROOT_SUITE="$suite" \
        VELTRANE_ROOT_EMULATED="${qemu:+1}" VELTRANE_CROSS_TRIPLET="$cross" \
        VELTRANE_SYSTEM_PACKAGES="${debian_packages[$arch]}" \
        /bin/bash -c 'cd "$1" && shift && exec "$@"' root-run "$worktree" "$@"
}

# The stamp lists the packages installed so far; a root whose stamp holds
# every package wanted is up to date, so that runs from older and newer
# checkouts that want fewer packages share it without installing again.
wanted() {
    printf '%s\n' "${packages[@]}" "${optional_packages[@]}" | sort -u
}

# A root is whole when debootstrap finished (the base mark, written before
# the root takes its final name) and its packages match the stamp.
base_made() {
    [[ -f $root/var/lib/veltrane/base && -x $root/usr/bin/apt-get ]]
}
up_to_date() {
    [[ -f $stamp ]] && [[ -z $(comm -23 <(wanted) <(sort -u "$stamp")) ]]
}

copy_ca_bundle() {
    # After ca-certificates is installed, its own bundle is replaced with the
    # machine's; a package update may write it back, so this runs each time.
    if [[ -f $ca_bundle ]] && ! cmp -s "$ca_bundle" "$root$ca_bundle"; then
        mkdir -p "$root/etc/ssl/certs"
        cp "$ca_bundle" "$root$ca_bundle"
    fi
}

# Headers for scripts/host-compiler.sh: Debian's pyconfig.h includes
# <x86_64-linux-gnu/python3.X/pyconfig.h>, which the machine's compiler must
# find without the root's /usr/include (and its C library's headers) on the
# path. This directory holds only the interpreters' multiarch headers.
stage_headers() {
    local stage=$root/var/lib/veltrane/include dir link
    # Links are only added, never removed first, so that builds running
    # meanwhile always find them.
    for dir in "$root"/usr/include/*-linux-gnu*/python3.*; do
        [[ -d $dir ]] || continue
        link=$stage/$(basename "$(dirname "$dir")")/$(basename "$dir")
        [[ -L $link ]] && continue
        mkdir -p "$(dirname "$link")"
        # Relative, so that the link holds inside the root and outside.
        ln -sr "$dir" "$link"
    done
}

setup() {
    local upgrade=${1:-0} start=$SECONDS
    if ! base_made; then
        if [[ -e $root ]]; then log "$root is only partly made; making it afresh"; fi
        command -v debootstrap >/dev/null 2>&1 || apt_host_install debootstrap
        log "debootstrap --variant=minbase --arch=$arch $suite into $root${mirror:+ (from $mirror)}"
        rm -rf "$root.partial"
        debootstrap --variant=minbase --arch="$arch" "$suite" "$root.partial" ${mirror:+"$mirror"} \
            >"$root.debootstrap.log" 2>&1 || {
            log "debootstrap failed; its log: $root.debootstrap.log"
            tail -n 20 "$root.debootstrap.log" >&2
            return 1
        }
        mkdir -p "$root.partial/var/lib/veltrane"
        touch "$root.partial/var/lib/veltrane/base"
        # Only a complete root takes the final name.
        rm -rf "$root"
        mv "$root.partial" "$root"
        log "root made in $(( SECONDS - start ))s"
    fi
    if (( upgrade )) || ! up_to_date; then
        local have=() p
        # The archive this machine reaches may be a frozen copy whose Release
        # files are past their Valid-Until date; the machine's own apt is set
        # the same way.
        echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99veltrane"
        # The stamp of a list installed before (a hash, from older checkouts,
        # is dropped) stays aside until the installation has finished.
        if [[ -f $stamp ]]; then grep -v -E '^[0-9a-f]{64}$' "$stamp" >"$stamp.old" || true; fi
        rm -f "$stamp"
        # An installation that was interrupted is finished first.
        in_root dpkg --configure -a >/dev/null
        in_root apt-get -o Acquire::Check-Valid-Until=false update -qq
        for p in "${optional_packages[@]}"; do
            if in_root apt-cache show "$p" >/dev/null 2>&1; then have+=("$p"); else log "Debian $suite has no $p for $arch"; fi
        done
        log "apt-get install ${packages[*]} ${have[*]}"
        in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" "${have[@]}" >/dev/null
        if (( upgrade )); then in_root apt-get upgrade -y -qq >/dev/null; fi
        in_root apt-get clean
        stage_headers
        # A new root has no earlier list: under pipefail a failing cat would
        # end the setup right after the installation.
        { wanted; if [[ -f $stamp.old ]]; then cat "$stamp.old"; fi; } | sort -u >"$stamp"
        rm -f "$stamp.old"
        log "$suite-$arch root ready after $(( SECONDS - start ))s: $(in_root sh -c 'for p in /usr/bin/python3.1[0-9]*; do case $p in *-config) ;; *) printf "%s " "$("$p" -c "import sys; print(sys.executable, sys.version.split()[0])")";; esac; done')"
    fi
    copy_ca_bundle
}

# Holds the shared lock on descriptor 9 with the root up to date. Setups go
# one at a time under a lock of their own, so that runs need not wait for
# each other; only a setup that changes an existing root also takes the
# runs' lock alone, waiting until no run is inside.
current() {
    base_made && up_to_date && [[ $1 == 0 ]]
}
ready() {
    local upgrade=${1:-0}
    if [[ $EUID != 0 ]]; then die "needs root (debootstrap, chroot and mounts)"; fi
    ensure_emulation
    if [[ -n $cross ]] && ! command -v "$cross-g++" >/dev/null 2>&1; then
        apt_host_install "g++-$cross"
    fi
    mkdir -p "$cache"
    exec 9>"$lock"
    flock -s 9
    if current "$upgrade"; then
        copy_ca_bundle
        stage_headers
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
        for p in "${suite_pyvers[@]}"; do
            if [[ $v == "$p" || $v == "${p}d" ]]; then exit 0; fi
        done
        for p in ${built_pyvers_of[$suite-$arch]:-}; do
            if [[ $v == "$p" ]]; then exit 0; fi
        done
        exit 1
        ;;
    build)
        v=${1:-}
        [[ -n $v && " ${built_pyvers_of[$suite-$arch]:-} " == *" $v "* ]] ||
            die "the $suite-$arch root builds no Python '$v'; it builds: ${built_pyvers_of[$suite-$arch]:-nothing}"
        ready 0
        if in_root scripts/free-threaded.sh check "$v"; then exit 0; fi
        # Preparing installs packages (the build dependencies), so it has
        # the root to itself, as a setup does; the build itself runs beside
        # other runs. Whoever waited for the setup lock asks again once it
        # has it: another build may have prepared the root meanwhile, and
        # waiting for the root to itself while other runs keep sharing it
        # can last as long as they do.
        if ! in_root scripts/free-threaded.sh prepared; then
            flock -u 9
            exec 8>"$lock.setup"
            flock 8
            if ! in_root scripts/free-threaded.sh prepared; then
                flock 9
                in_root scripts/free-threaded.sh prepare
            fi
            flock -s 9
            exec 8>&-
        fi
        start=$SECONDS
        in_root scripts/free-threaded.sh build "$v"
        log "Python $v ready in the $suite-$arch root after $(( SECONDS - start ))s"
        ;;
    path) echo "$root" ;;
    setup)
        upgrade=0
        [[ ${1:-} == --upgrade ]] && upgrade=1
        ready "$upgrade"
        ;;
    run|make)
        [[ $cmd == make ]] && set -- make "$@"
        (( $# )) || usage
        ready 0
        in_root "$@"
        ;;
    *) usage ;;
esac
