#!/usr/bin/env bash
# This machine's own compiler, called from inside a Debian root
# (scripts/debian-root.sh), for wheels that must not need a newer C library
# than their manylinux tag allows, and for modules of an emulated processor,
# which this machine's cross compiler builds many times faster than the
# root's compiler does under emulation.
#
#   CC="scripts/host-compiler.sh gcc" CXX="scripts/host-compiler.sh g++" pip wheel ...
#
# The root's compiler and C library are newer than the manylinux_2_17 tag
# permits; this machine's are not. The command runs on this machine's file
# system (the root mounts it at /host), in the same directory: the worktree
# has the same path on both sides. Only the interpreter's headers come from
# the root: each -I/usr/include/pythonX.Y (or pypyX.Y, Debian's PyPy) becomes
# the root's copy, plus a
# directory that holds only the root's multiarch pyconfig.h (which Debian's
# pyconfig.h includes by a path under /usr/include), so that no other header
# of the root, its C library's least of all, reaches the compiler.
#
# In a root of another processor than this machine's, gcc and g++ become
# Debian's cross compiler for it (g++-aarch64-linux-gnu for arm64, ...),
# which scripts/debian-root.sh installs on this machine with the root; its
# C library is this machine's Debian release's, built for that processor.
set -euo pipefail

if [[ -z ${VELTRANE_ROOT_HOST:-} || ! -d /host/usr ]]; then
    echo "host-compiler.sh: runs only inside scripts/debian-root.sh" >&2
    exit 2
fi
tool=${1:?usage: $0 gcc|g++ ARG...}
shift
# In a root of another processor, the cross compiler for it
# (VELTRANE_CROSS_TRIPLET, from scripts/debian-root.sh).
tool=${VELTRANE_CROSS_TRIPLET:+$VELTRANE_CROSS_TRIPLET-}$tool
sid=$VELTRANE_ROOT_HOST
args=()
for arg in "$@"; do
    case $arg in
        -I/usr/include/python3.*|-I/usr/include/pypy3.*)
            args+=("-I$sid${arg#-I}" "-I$sid/var/lib/veltrane/include") ;;
        *) args+=("$arg") ;;
    esac
done
exec chroot /host /bin/sh -c 'cd "$1" && shift && exec "$@"' host-compiler "$PWD" "$tool" "${args[@]}"
