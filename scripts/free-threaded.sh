#!/usr/bin/env bash
# Free-threaded CPython 3.13 (PEP 703, `--disable-gil`) and a cryptography
# that imports on it, built from Debian unstable's own sources inside the
# Debian unstable root of scripts/debian-root.sh, which calls this script.
#
#   scripts/free-threaded.sh prepare          what apt-get gives: sources, build dependencies
#   scripts/free-threaded.sh build PYVER      the interpreter and its wheels (PYVER: 3.13t, 3.13t-tsan)
#   scripts/free-threaded.sh check PYVER      exit 0 if PYVER is built by this recipe
#   scripts/free-threaded.sh prepared         exit 0 if prepare has nothing to do
#
# Runs inside the root, as root; `scripts/debian-root.sh build PYVER` runs
# prepare with the root to itself (it installs packages) and build beside
# other runs (builds of one PYVER go one at a time). What it makes stays in
# the root, so every worktree on the machine reuses it:
#
#   /opt/veltrane/3.13t/bin/python3.13t       --disable-gil
#   /opt/veltrane/3.13t-tsan/bin/python3.13t  --disable-gil --with-thread-sanitizer
#   /opt/veltrane/PYVER/wheels/               cffi 1.17 and cryptography 49.0.0 for it
#   /opt/veltrane/PYVER/share/veltrane/suppressions_free_threading.txt
#                                             CPython's ThreadSanitizer suppressions (Tools/tsan)
#   /usr/local/bin/python3.13t, /usr/local/bin/python3.13t-tsan   links to the interpreters
#
# Debian ships no free-threaded interpreter (no python3.13-nogil or
# python3.14-nogil in unstable), and PyPI has no cp313t wheel of
# cryptography. The archive this machine reaches is a frozen copy of
# unstable whose Sources index still names python3.13 3.13.15-1 (the
# sources of 3.13.18, 3.14 and 3.15 are not served) and python-cryptography
# 49.0.0-2, of which only the upstream (orig) tarball is served. Both orig
# tarballs are upstream's releases, unpatched; apt-get checks them against
# the Sources index. Any piece the archive no longer serves ends the run
# with a message naming it: nothing falls back to something else.
set -euo pipefail

log() { echo "free-threaded.sh: $*" >&2; }
die() { log "$*"; exit 1; }

# Bump a recipe when its route changes, so that roots made by an older one
# make it again; a root made by the current one is reused. PREPARED is what
# prepare installs, recipe_of each interpreter's build.
PREPARED=1
declare -A recipe_of=([3.13t]=1 [3.13t-tsan]=3)
python_source=python3.13
python_version=3.13.15-1
python_orig=python3.13_3.13.15.orig.tar.xz
crypto_source="python-cryptography"
crypto_version=49.0.0-2
crypto_orig="python-cryptography_49.0.0.orig.tar.gz"
# cffi 2 refuses to build for 3.13t ("Upgrade to free-threaded 3.14");
# 1.17 builds and works, without declaring free-threading support (so
# importing cryptography turns the GIL on unless PYTHON_GIL=0 says no).
cffi_requirement='cffi>=1.17,<2'
# The build backend cryptography 49 asks for.
maturin_requirement='maturin>=1.9.4,<2,!=1.12.0'

# The configure switches of each interpreter this script builds. 3.13t is
# the whole interpreter, for the whole suite. 3.13t-tsan serves the thread
# tests under ThreadSanitizer (scripts/tsan.sh), where every instruction of
# the build runs instrumented: it leaves out what neither those tests nor
# pytest, hypothesis, pip, setuptools or cryptography import (the test
# modules and the installed test package, curses, readline, the dbm and
# sqlite3 databases, the C part of uuid, the CJK codecs) and installs no pip
# of its own (scripts/venv.sh's environments bring theirs). Neither build
# has profile-guided or link-time optimisation, and neither runs the
# interpreter's own test suite.
tsan_left_out=(_curses _curses_panel readline _dbm _gdbm _sqlite3 _uuid
               _multibytecodec _codecs_cn _codecs_hk _codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw)
declare -A configure_of=(
    [3.13t]="--disable-gil --with-ensurepip=install"
    [3.13t-tsan]="--disable-gil --with-thread-sanitizer --disable-test-modules --without-ensurepip
                  $(printf 'py_cv_module_%s=n/a ' "${tsan_left_out[@]}")"
)
# make install byte-compiles the whole standard library at three
# optimisation levels (0, 1 and 2) with the interpreter just built. Under
# ThreadSanitizer that took longer than the build itself (870 of 1,128 s on
# two processors), and the TSan runs import at level 0 alone: there the
# installation leaves it out (its PYTHON_FOR_BUILD runs only that and the
# module check that `make` ran already) and this script compiles level 0.
# Bytecode there is still needed: without it every process compiles each
# module it imports anew where nothing may be written (PYTHONDONTWRITEBYTECODE,
# a read-only root), 41 s against 8 s for a start that imports json,
# subprocess, asyncio and a few others.
declare -A all_levels_of=([3.13t]=1 [3.13t-tsan]=0)

# What the interpreter's build needs beyond the root's g++ and make: the
# libraries of the standard library's extension modules. The build
# dependencies of Debian's own python3.13 package (docs, tests, tk, ...)
# would be far more than that.
python_build_packages=(pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
                       libsqlite3-dev libreadline-dev libncurses-dev libgdbm-dev uuid-dev libexpat1-dev)

# Placeholder for a package that Debian unstable lacks: librust-zip-dev
# (reached through pyo3's development dependencies: chrono-tz, criterion,
# plotters, image, dav1d, system-deps) depends on
# librust-typed-path-0.12+default-dev, which no package of this archive
# provides (librust-typed-path-dev has another version), so `apt-get
# build-dep python-cryptography` cannot be satisfied. cryptography's build
# never compiles zip or typed-path; an empty package that provides the
# missing name lets apt install the rest.
placeholder_name=veltrane-placeholder-librust-typed-path
placeholder_provides=librust-typed-path-0.12+default-dev

state=/var/lib/veltrane/free-threaded
src=$state/src
work=$state/work
jobs=${VELTRANE_FT_JOBS:-$(nproc)}
apt=(apt-get -o Acquire::Check-Valid-Until=false -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive

prefix_of() { echo "/opt/veltrane/$1"; }
known() { [[ -n ${1:-} && -v configure_of[$1] ]] || die "unknown PYVER '${1:-}'; known: ${!configure_of[*]}"; }

# A deb-src line for each deb line of the root's sources: the Sources index
# of the same archive.
add_source_lines() {
    local list=/etc/apt/sources.list.d/veltrane-src.list lines
    lines=$(sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list 2>/dev/null || true)
    [[ -n $lines ]] || die "the root's /etc/apt/sources.list has no deb line to copy as deb-src"
    echo "$lines" >"$list"
}

# The placeholder package, built with dpkg-deb and installed with dpkg.
install_placeholder() {
    if dpkg-query -W -f '${Status}' "$placeholder_name" 2>/dev/null | grep -q 'ok installed'; then return 0; fi
    local dir=$work/placeholder
    rm -rf "$dir"
    mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$placeholder_name"
    cat >"$dir/DEBIAN/control" <<EOF
Package: $placeholder_name
Version: 0.12.0-0veltrane1
Architecture: all
Maintainer: veltrane developers <root@localhost>
Provides: $placeholder_provides
Section: oldlibs
Priority: optional
Description: placeholder for $placeholder_provides
 Installed by scripts/free-threaded.sh so that apt-get build-dep
 python-cryptography can be satisfied; it holds no files. Debian unstable
 lacks the package it stands for, which the cryptography build never uses.
EOF
    echo "Placeholder only; see scripts/free-threaded.sh." >"$dir/usr/share/doc/$placeholder_name/README"
    dpkg-deb --root-owner-group --build "$dir" "$work/$placeholder_name.deb" >/dev/null
    dpkg -i "$work/$placeholder_name.deb" >/dev/null
    log "installed the placeholder $placeholder_name (Provides: $placeholder_provides)"
}

# fetch SOURCE VERSION ORIG: the orig tarball of the source package, into
# $src. apt-get source fetches the .dsc and the Debian part too; where the
# archive lacks those (python-cryptography's), it fails after the orig
# tarball arrived, which is all that is used.
fetch() {
    local source=$1 version=$2 orig=$3
    [[ -f $src/$orig ]] && return 0
    mkdir -p "$src"
    (cd "$src" && "${apt[@]}" source --download-only "$source=$version") >"$src/$source.log" 2>&1 || true
    [[ -f $src/$orig ]] || {
        tail -n 5 "$src/$source.log" >&2
        die "the archive no longer serves $orig (Debian source package $source $version): the free-threaded build cannot be made"
    }
}

# Prints the first of the two source packages that the Sources index does
# not name at its version, and fails when it names both.
unlisted_source() {
    local source version
    for source in "$python_source=$python_version" "$crypto_source=$crypto_version"; do
        version=${source#*=}
        source=${source%%=*}
        # The index's whole answer first: grep -q would stop reading at the
        # first match, and apt-cache, killed by the closed pipe, fail the
        # pipeline under pipefail.
        grep -q "^Version: $version\$" <<<"$(apt-cache showsrc "$source" 2>/dev/null)" ||
            { echo "$source $version"; return 0; }
    done
    return 1
}

# apt-get update, until the Sources index names both source packages: a
# fresh root's update has once left an entry out that the next one found.
# So a failed update, or an index without them, is tried once more; when the
# second one fails too, what apt-get update reported is shown.
update_sources() {
    local log=$work/apt-update.log attempt reason unlisted
    for attempt in 1 2; do
        if "${apt[@]}" update >"$log" 2>&1; then
            unlisted=$(unlisted_source) || return 0
            reason="the archive's Sources index has no $unlisted"
        else
            reason="apt-get update failed"
        fi
        (( attempt == 2 )) || log "$reason: running apt-get update once more"
    done
    log "what apt-get update reported:"
    cat "$log" >&2
    die "$reason"
}

prepare() {
    local stamp=$state/prepared
    if [[ -f $stamp && $(cat "$stamp") == "$PREPARED" ]]; then return 0; fi
    local start=$SECONDS
    mkdir -p "$state" "$work"
    add_source_lines
    update_sources
    log "installing what the interpreter's build needs: ${python_build_packages[*]}"
    "${apt[@]}" install -y -qq --no-install-recommends "${python_build_packages[@]}" >/dev/null
    install_placeholder
    # nocheck and nodoc: the test and documentation dependencies are not
    # needed to build; arch-only: no documentation packages. This brings
    # cargo, rustc and the crates of Debian's packaging under
    # /usr/share/cargo/registry, which the build below uses offline.
    log "apt-get build-dep $crypto_source=$crypto_version (the crates, cargo and rustc)"
    "${apt[@]}" build-dep -y -qq -P nocheck,nodoc --arch-only "$crypto_source=$crypto_version" >"$work/build-dep.log" 2>&1 || {
        tail -n 20 "$work/build-dep.log" >&2
        die "apt-get build-dep $crypto_source failed (its log: $work/build-dep.log)"
    }
    fetch "$python_source" "$python_version" "$python_orig"
    fetch "$crypto_source" "$crypto_version" "$crypto_orig"
    "${apt[@]}" clean
    echo "$PREPARED" >"$stamp"
    log "prepared in $(( SECONDS - start ))s"
}

check() {
    local prefix
    prefix=$(prefix_of "$1")
    [[ -f $prefix/.recipe && $(cat "$prefix/.recipe") == "${recipe_of[$1]}" && -x $prefix/bin/python3.13t ]]
}

# edit FILE OLD NEW: replaces the text OLD with NEW in FILE, and fails when
# OLD is not there (a new tarball would need the edit looked at again).
edit() {
    local file=$1 old=$2 new=$3
    grep -qF -- "$old" "$file" || die "$file no longer holds '$old'; the edit for the offline build needs review"
    OLD=$old NEW=$new perl -0pi -e 's/\Q$ENV{OLD}\E/$ENV{NEW}/g' "$file"
}

# install_interpreter PYVER TREE PREFIX: make install, with the bytecode
# that all_levels_of says.
install_interpreter() {
    local ver=$1 tree=$2 prefix=$3
    if (( all_levels_of[$ver] )); then
        make -C "$tree" install
    else
        make -C "$tree" install PYTHON_FOR_BUILD=true &&
            "$prefix/bin/python3.13t" -m compileall -q -j"$jobs" -x 'bad_coding|badsyntax|site-packages' \
                "$prefix/lib/python3.13t"
    fi
}

build_interpreter() {
    local ver=$1 prefix tree start=$SECONDS configured made
    prefix=$(prefix_of "$ver")
    tree=$work/$ver/python
    rm -rf "$tree" && mkdir -p "$tree"
    tar -xJf "$src/$python_orig" -C "$tree" --strip-components=1
    # shellcheck disable=SC2086,SC2116  # the switches are words, printed on one line
    log "building CPython 3.13.15 with $(echo ${configure_of[$ver]}) into $prefix ($jobs jobs; the log: $tree/build.log)"
    # shellcheck disable=SC2086  # the switches are words
    {
        (cd "$tree" && ./configure --prefix="$prefix" ${configure_of[$ver]}) && configured=$SECONDS &&
            make -C "$tree" -j"$jobs" && made=$SECONDS &&
            rm -rf "$prefix" && install_interpreter "$ver" "$tree" "$prefix"
    } >"$tree/build.log" 2>&1 || {
        tail -n 30 "$tree/build.log" >&2
        die "the $ver build failed; its log: $tree/build.log (in the root)"
    }
    mkdir -p "$prefix/share/veltrane"
    cp "$tree/Tools/tsan/suppressions_free_threading.txt" "$prefix/share/veltrane/"
    # The build tree (about 400 MB) goes; its log stays beside the interpreter.
    mv "$tree/build.log" "$prefix/share/veltrane/build.log"
    rm -rf "$tree"
    ln -sfn "$prefix/bin/python3.13t" "/usr/local/bin/python$ver"
    log "$ver built in $(( SECONDS - start ))s (configure $(( configured - start ))s, make $(( made - configured ))s," \
        "install $(( SECONDS - made ))s): $("$prefix/bin/python3.13t" -VV | tr '\n' ' ')"
}

# cffi and cryptography wheels for the free-threaded ABI (cp313t), built
# with the interpreter PREFIX; the TSan interpreter takes 3.13t's (the
# same ABI).
build_wheels() {
    local ver=$1 prefix python env tree start=$SECONDS
    prefix=$(prefix_of "$ver")
    python=$prefix/bin/python3.13t
    env=$work/$ver/wheel-env
    rm -rf "$env" "$prefix/wheels"
    mkdir -p "$prefix/wheels"
    "$python" -m venv "$env"
    "$env/bin/python" -m pip install -q --upgrade pip
    "$env/bin/python" -m pip install -q "$maturin_requirement" setuptools wheel pycparser
    # cffi's C header defines Py_LIMITED_API unless told otherwise, and the
    # limited API does not exist on a free-threaded 3.13 ("The limited API
    # is not currently supported in the free-threaded build"): both cffi's
    # own module and the one cryptography's build generates need the
    # define.
    export CFLAGS=-D_CFFI_NO_LIMITED_API
    log "building $cffi_requirement for $ver"
    "$env/bin/python" -m pip wheel -q --no-binary cffi --no-deps "$cffi_requirement" -w "$prefix/wheels"
    "$env/bin/python" -m pip install -q "$prefix"/wheels/cffi-*.whl

    tree=$work/$ver/cryptography
    rm -rf "$tree" && mkdir -p "$tree"
    tar -xzf "$src/$crypto_orig" -C "$tree" --strip-components=1
    # The edits that let cryptography build offline from Debian's crates:
    # - Cargo.lock is removed and the lock no longer enforced (maturin's
    #   `locked`): it pins crates.io releases, which are not here;
    # - three bounds are lowered to what Debian packages: pyo3 and
    #   pyo3-build-config 0.29 to 0.28, cc 1.2.63 to 1.2.60 (the Debian
    #   packaging builds 49.0.0 against those; its build-dep bounds say so);
    # - its requirement of cffi 2, at build time and at run time, becomes
    #   the cffi 1.17 above.
    rm -f "$tree/Cargo.lock"
    edit "$tree/pyproject.toml" 'locked = true' 'locked = false'
    edit "$tree/Cargo.toml" 'pyo3 = { version = "0.29"' 'pyo3 = { version = "0.28"'
    edit "$tree/Cargo.toml" 'pyo3-build-config = { version = "0.29" }' 'pyo3-build-config = { version = "0.28" }'
    edit "$tree/Cargo.toml" 'cc = "1.2.63"' 'cc = "1.2.60"'
    edit "$tree/pyproject.toml" '"cffi>=2.0.0; platform_python_implementation' '"cffi>=1.17; platform_python_implementation'
    # Cargo's source replacement: every crates.io dependency comes from the
    # directory of Debian's librust-*-dev packages, with no network.
    export CARGO_HOME=$work/$ver/cargo-home
    mkdir -p "$CARGO_HOME"
    cat >"$CARGO_HOME/config.toml" <<'EOF'
[source.crates-io]
replace-with = "debian-packages"

[source.debian-packages]
directory = "/usr/share/cargo/registry"

[net]
offline = true
EOF
    log "building cryptography 49.0.0 for $ver from Debian's crates (the log: $tree/build.log)"
    (cd "$tree" && CARGO_BUILD_JOBS=$jobs "$env/bin/python" -m pip wheel -v --no-build-isolation --no-deps . \
        -w "$prefix/wheels") >"$tree/build.log" 2>&1 || {
        grep -E '^(error|warning: unused)|error\[' "$tree/build.log" | head -n 20 >&2 || true
        tail -n 20 "$tree/build.log" >&2
        die "the cryptography build failed; its log: $tree/build.log"
    }
    unset CFLAGS CARGO_HOME
    "$env/bin/python" -m pip install -q "$prefix"/wheels/cryptography-*.whl
    # What the module uses of it, as a check that the wheel works.
    PYTHON_GIL=0 "$env/bin/python" - <<'PY' || die "the cryptography wheel does not work"
import cryptography
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
h = hashes.Hash(hashes.SHA256(), default_backend())
h.update(b"abc")
assert h.finalize().hex().startswith("ba7816bf")
e = Cipher(algorithms.AES(bytes(16)), modes.CBC(bytes(16)), default_backend()).encryptor()
assert len(e.update(bytes(32)) + e.finalize()) == 32
print("free-threaded.sh: cryptography", cryptography.__version__, "works")
PY
    mv "$tree/build.log" "$prefix/share/veltrane/cryptography-build.log"
    rm -rf "$env" "$tree"
    log "wheels for $ver in $(( SECONDS - start ))s: $(cd "$prefix/wheels" && echo *.whl)"
}

build() {
    local ver=$1 prefix
    known "$ver"
    prefix=$(prefix_of "$ver")
    [[ -f $state/prepared && $(cat "$state/prepared") == "$PREPARED" ]] ||
        die "not prepared: run scripts/debian-root.sh build $ver, which prepares the root first"
    mkdir -p "$state"
    exec 7>"$state/$ver.lock"
    flock 7
    if check "$ver"; then return 0; fi
    rm -f "$prefix/.recipe"
    build_interpreter "$ver"
    if [[ $ver == 3.13t ]]; then
        build_wheels "$ver"
    else
        # The same ABI as 3.13t: its wheels serve, once 3.13t is built (by
        # another run meanwhile, or now).
        "${BASH_SOURCE[0]}" build 3.13t
        mkdir -p "$prefix/wheels"
        cp "$(prefix_of 3.13t)"/wheels/*.whl "$prefix/wheels/"
    fi
    echo "${recipe_of[$ver]}" >"$prefix/.recipe"
}

[[ $EUID == 0 ]] || die "needs root, inside the Debian root (scripts/debian-root.sh build PYVER)"
case ${1:-} in
    prepare) prepare ;;
    build) build "${2:-}" ;;
    check) known "${2:-}"; check "$2" ;;
    prepared) [[ -f $state/prepared && $(cat "$state/prepared") == "$PREPARED" ]] ;;
    *) sed -n '6,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
