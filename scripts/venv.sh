#!/usr/bin/env bash
# Create or refresh the virtual environment .venv/PYVER for one interpreter,
# or the tool environment .venv/NAME of a named job.
#
#   scripts/venv.sh 3.11
#   scripts/venv.sh pypy3.9
#   scripts/venv.sh --tools lint [3.13]   # .venv/lint from requirements-lint.txt,
#                                         # by default with the newest from 3.11 on
#   scripts/venv.sh --find 3.11           # only print the interpreter
#   scripts/venv.sh --newest 3.11         # ... the newest of 3.11 and later
#
# Every job of the Makefile and CI makes its environment here: the test
# environments .venv/PYVER with requirements-test.txt, and the tool
# environments of lint, coverage and config with requirements-NAME.txt.
# The interpreter comes from pyenv (`pyenv prefix 3.11`) or, without pyenv,
# from python3.11 on PATH. PyPy (pypy3.9, pypy3.11) comes from pypy3.X on
# PATH; when no PyPy is installed, apt-get installs Debian's pypy3 (with
# -dev and -venv), which is pypy3.9 on Debian 12 and pypy3.11 on Debian 13. A trailing d (3.14d) names the interpreter's debug
# build, python3.14d, which Debian ships beside the release build. The environment gets an up-to-date pip and the
# packages of requirements-test.txt. A stamp file records the interpreter and
# the requirements it was made from, so a second run with nothing changed
# returns at once; a changed requirements file re-runs pip, and a broken
# environment (say, its interpreter was removed) is made anew.
#
# VELTRANE_PYTHONS='3.7=/path/to/python3.7 pypy3.9=/usr/bin/pypy3.9 ...' (make
# PYTHONS=...) names the interpreter of each version it lists; that one is
# taken, and must run and be that version. A version it does not list is
# looked for as above. On a hosted runner it names actions/setup-python's.
#
# VELTRANE_SYSTEM_PACKAGES='cryptography ...' (set by scripts/debian-root.sh
# where PyPI has no cryptography wheel for the processor, or pip is slow
# under emulation) makes the environment with the system site packages and
# takes the requirements it names from Debian's python3-NAME there.
set -euo pipefail

find_only=0
tools=
# The newest interpreter from $1 on that this machine has, for the tool
# environments (the tools need 3.11 or newer).
newest() {
    local v
    for v in 3.15 3.14 3.13 3.12 3.11 3.10 3.9 3.8 3.7; do
        if "$0" --find "$v" >/dev/null 2>&1; then echo "$v"; return 0; fi
        [[ $v == "$1" ]] && break
    done
    echo "venv.sh: no Python $1 or newer found" >&2
    return 1
}
case ${1:-} in
    --find) find_only=1; shift ;;
    --tools)
        tools=${2:-}
        shift 2 || shift
        if (( $# == 0 )); then set -- "$(newest 3.11)" || exit 1; fi ;;
    --newest) v=$(newest "${2:-3.11}") && exec "$0" --find "$v"; exit 1 ;;
esac
ver=${1:-}
if [[ ! $ver =~ ^([0-9]+\.[0-9]+(d|t|t-tsan)?|pypy[0-9]+\.[0-9]+)$ ]] || [[ -n $tools && ! $tools =~ ^[a-z][a-z0-9-]*$ ]]; then
    echo "usage: $0 [--find | --tools NAME] PYVER   (for example: $0 3.11)" >&2
    echo "  --find: only print the interpreter that PYVER stands for" >&2
    echo "  --tools NAME: make .venv/NAME from requirements-NAME.txt (default PYVER: the newest from 3.11)" >&2
    echo "usage: $0 --newest PYVER   (the newest interpreter from PYVER on)" >&2
    exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=$root/.venv/${tools:-$ver}
req=$root/requirements-${tools:-test}.txt
stamp=$venv/.veltrane-stamp
[[ -f $req ]] || { echo "venv.sh: no $req" >&2; exit 2; }

# PyPy from Debian: pypy3.X on PATH, or else Debian's pypy3 package, which
# installs the one PyPy of this machine's Debian release (pypy3.9 on Debian
# 12, pypy3.11 on 13); when that is another version, there is none here.
# Only the setup run installs; --find only looks.
find_pypy() {
    local cand
    if cand=$(command -v "$ver" 2>/dev/null) && "$cand" -c '' >/dev/null 2>&1; then
        echo "$cand"
        return 0
    fi
    (( find_only )) && return 1
    if command -v pypy3 >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1 || (( EUID != 0 )); then
        return 1
    fi
    echo "venv.sh: installing Debian's pypy3, pypy3-dev and pypy3-venv" >&2
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -o DPkg::Lock::Timeout=300 \
        -y -qq --no-install-recommends pypy3 pypy3-dev pypy3-venv; } >&2 || return 1
    cand=$(command -v "$ver" 2>/dev/null) || {
        echo "venv.sh: Debian's pypy3 here is $(readlink -f "$(command -v pypy3)"), not $ver" >&2
        return 1
    }
    echo "$cand"
}

# The interpreter that VELTRANE_PYTHONS names for $ver, checked; status 1
# when it names none, 2 when the one it names is not that version.
given_python() {
    local entry cand got
    # Inside a Debian root the paths are this machine's, not the root's.
    [[ -z ${VELTRANE_IN_ROOT:-} ]] || return 1
    for entry in ${VELTRANE_PYTHONS:-}; do
        [[ ${entry%%=*} == "$ver" ]] || continue
        cand=${entry#*=}
        got=$("$cand" -c 'import sys; v = "%d.%d" % sys.version_info[:2]
print(("pypy" + v) if sys.implementation.name == "pypy" else v + ("d" if hasattr(sys, "gettotalrefcount") else ""))' 2>/dev/null)
        if [[ $got != "$ver" ]]; then
            echo "venv.sh: VELTRANE_PYTHONS gives $cand for $ver, which is ${got:-not an interpreter that runs}" >&2
            return 2
        fi
        echo "$cand"
        return 0
    done
    return 1
}

find_python() {
    local prefix cand status=0
    given_python || status=$?
    (( status != 1 )) && return $status
    if [[ $ver == pypy* ]]; then
        find_pypy
        return
    fi
    if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix "$ver" 2>/dev/null); then
        for cand in "$prefix/bin/python$ver" "$prefix/bin/python3" "$prefix/bin/python"; do
            if [[ -x $cand ]]; then echo "$cand"; return 0; fi
        done
    fi
    # pyenv's interpreters without pyenv itself on PATH: the newest patch release.
    local versions=("${PYENV_ROOT:-$HOME/.pyenv}/versions/$ver".*)
    while read -r cand; do
        if [[ -x $cand/bin/python$ver ]]; then echo "$cand/bin/python$ver"; return 0; fi
    done < <(printf '%s\n' "${versions[@]}" | sort -V -r)
    # python3.X on PATH, unless it is a pyenv shim that cannot run.
    if cand=$(command -v "python$ver" 2>/dev/null) && "$cand" -c '' >/dev/null 2>&1; then
        echo "$cand"
        return 0
    fi
    return 1
}

if ! base_python=$(find_python); then
    if [[ $ver == pypy* ]]; then
        echo "venv.sh: no $ver found (on PATH, or as this machine's Debian pypy3); pypy3.11 runs in the Debian 13 root (make test PY=pypy3.11)" >&2
        exit 1
    fi
    echo "venv.sh: no Python $ver found (tried 'pyenv prefix $ver', ${PYENV_ROOT:-$HOME/.pyenv}/versions and python$ver on PATH)" >&2
    exit 1
fi

actual=$("$base_python" -c 'import sys; print("%s%d.%d%s" % (("pypy" if sys.implementation.name == "pypy" else "",) + sys.version_info[:2] + ("d" if hasattr(sys, "gettotalrefcount") else "",)))')
# A free-threaded build (3.13t) and its ThreadSanitizer build (3.13t-tsan).
actual+=$("$base_python" -c 'import sysconfig
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    print("t-tsan" if "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "") else "t")')
if [[ $actual != "$ver" ]]; then
    echo "venv.sh: $base_python is Python $actual, not $ver" >&2
    exit 1
fi
if (( find_only )); then
    echo "$base_python"
    exit 0
fi

# The key covers the interpreter (path and exact version), the requirements
# (a tool environment's include the test requirements) and this script.
key=$(
    {
        echo "$base_python"
        "$base_python" -c 'import sys; print(sys.version)'
        cat "$req" "$root/requirements-test.txt" "${BASH_SOURCE[0]}"
        echo "from the system: ${VELTRANE_SYSTEM_PACKAGES:-}"
    } | sha256sum | cut -d' ' -f1
)

mkdir -p "$root/.venv"
# Two make runs for the same interpreter must not build one venv at once.
if command -v flock >/dev/null 2>&1; then
    exec 9>"$root/.venv/.${tools:-$ver}.lock"
    flock 9
fi

if [[ -f $stamp && $(cat "$stamp") == "$key" ]] && "$venv/bin/python" -c '' 2>/dev/null; then
    exit 0
fi

read -r -a system <<<"${VELTRANE_SYSTEM_PACKAGES:-}"
if (( ${#system[@]} )); then
    for name in "${system[@]}"; do
        "$base_python" -c "import $name" 2>/dev/null ||
            { echo "venv.sh: $base_python has no $name (Debian: python3-$name)" >&2; exit 1; }
    done
    # The requirements that the system does not provide.
    rest=$(grep -v -E "^($(IFS='|'; echo "${system[*]}"))([ <>=!~;]|$)" "$req" | grep -v -E '^[[:space:]]*(#|$)' || true)
    if [[ ! -x $venv/bin/python ]]; then
        echo "venv.sh: creating .venv/$ver from $base_python, with its system site packages (${system[*]})"
        rm -rf "$venv"
        # pip too comes from the system when the system has it.
        without_pip=()
        [[ " ${system[*]} " == *" pip "* ]] && without_pip=(--without-pip)
        "$base_python" -m venv --system-site-packages "${without_pip[@]}" "$venv"
    fi
    if [[ -n $rest ]]; then
        echo "venv.sh: installing the rest of requirements-test.txt into .venv/$ver:" "$rest"
        "$venv/bin/python" -m pip install -q --no-compile --upgrade -r <(printf '%s\n' "$rest")
    fi
else
    if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
        echo "venv.sh: creating .venv/${tools:-$ver} from $base_python"
        rm -rf "$venv"
        "$base_python" -m venv "$venv"
        # The pip bundled with older interpreters (22.0 on 3.7) predates some
        # wheel tags; pip itself picks the newest release the interpreter supports.
        "$venv/bin/python" -m pip install -q --upgrade pip
    fi
    echo "venv.sh: installing $(basename "$req") into .venv/${tools:-$ver}"
    # --upgrade: the copy of setuptools that venv bundles on some interpreters
    # (65.5 on 3.10 and 3.11) would otherwise satisfy the requirement and stay.
    if [[ $ver == *t || $ver == *t-tsan ]]; then
        # A free-threaded interpreter that scripts/free-threaded.sh built
        # carries the wheels it built beside it (PREFIX/wheels): PyPI has no
        # cp313t wheel of cryptography, and its source needs crates and a
        # cffi 2 that refuses 3.13t. hypothesis stays below 6.150, whose
        # native part would need newer crates, and readme_renderer (its
        # sanitizer is native code of the same kind) is left out, so
        # tests/tooling/test_long_description.py skips.
        wheels=$(dirname "$(dirname "$(readlink -f "$base_python")")")/wheels
        if [[ ! -d $wheels ]]; then
            echo "venv.sh: $base_python has no wheels beside it ($wheels): build it with scripts/debian-root.sh build $ver" >&2
            exit 1
        fi
        "$venv/bin/python" -m pip install -q --upgrade --find-links "$wheels" --only-binary cryptography \
            --only-binary cffi -c <(echo 'hypothesis<6.150') -r <(grep -v '^readme_renderer' "$req")
    elif [[ $ver == pypy* ]]; then
        # cryptography's newest release often has no PyPy wheel yet (none after
        # 43.0.3 for PyPy 3.9), and its source needs Rust: the newest release
        # with a wheel.
        "$venv/bin/python" -m pip install -q --upgrade --only-binary cryptography -r "$req"
    else
        "$venv/bin/python" -m pip install -q --upgrade -r "$req"
    fi
fi
echo "$key" >"$stamp"
[[ -z $tools ]] || exit 0

"$venv/bin/python" -W ignore::DeprecationWarning - <<'PY'
import sys
try:
    from importlib.metadata import version
except ImportError:  # Python 3.7
    from pkg_resources import get_distribution

    def version(name):
        return get_distribution(name).version

names = ("pip", "setuptools", "wheel", "cryptography", "pytest", "hypothesis")
print("venv.sh: Python %s: %s" % (
    sys.version.split()[0], ", ".join("%s %s" % (n, version(n)) for n in names)))
PY
