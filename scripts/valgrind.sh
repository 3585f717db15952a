#!/usr/bin/env bash
# A representative part of the test suite under valgrind's memcheck.
#
#   scripts/valgrind.sh PYVER [PYTEST_ARG...]     (make valgrind PY=PYVER)
#
# Runs the tests that call the module in the test process itself (-m
# memcheck: not the ones about loading, which start fresh interpreters that
# valgrind does not follow) with the module installed in .venv/PYVER, under a stock
# interpreter with PYTHONMALLOC=malloc, so that every object is a block of
# its own that memcheck tracks. The calls of the leak tests are scaled down
# (VELTRANE_CHECK_SCALE) and hypothesis runs fewer examples without a
# deadline. PYTEST_ARGs replace the default selection.
#
# memcheck writes its findings as XML to build/PYVER-valgrind, which
# scripts/reports.py sorts. The run fails
# when the tests fail, or on any invalid read or write, invalid free,
# uninitialised value or definite leak that the module caused: the first
# frame of its stack outside valgrind's allocator, the C and C++ runtimes and
# the interpreter is in the module (so the interpreter reading freed memory
# that the module passed it counts, and so does an object the module made
# and lost); leaks under the module's load are not counted, since it keeps
# what it makes there. Findings of others (cffi's and cryptography's one-off
# allocations at import, OpenSSL, the interpreter's own leaks at exit) are
# counted, not failed on. The default selection takes about 1.5 minutes on
# 3.7 and 3.11 and 2 on 3.13, on one core.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

ver=${1:-}
if [[ ! $ver =~ ^[0-9]+\.[0-9]+$ ]]; then
    echo "usage: $0 PYVER [PYTEST_ARG...]" >&2
    exit 2
fi
shift
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
    exit 1
fi

python=$root/.venv/$ver/bin/python
if [[ ! -x $python ]] || ! "$python" -c 'import veltrane' >/dev/null 2>&1; then
    echo "valgrind.sh: the module is not installed in .venv/$ver (make install PY=$ver)" >&2
    exit 1
fi

out=$root/build/$ver-valgrind
rm -rf "$out"
mkdir -p "$out/plugin"

# Hypothesis' per-example deadline means nothing at valgrind's speed.
cat >"$out/plugin/veltrane_valgrind_profile.py" <<'PY'
from hypothesis import HealthCheck, settings

settings.register_profile(
    "valgrind", deadline=None, max_examples=15, suppress_health_check=list(HealthCheck)
)
settings.load_profile("valgrind")
PY

# The default selection is the memcheck marker's (tests/conftest.py).
selection=("$@")
(( $# )) || selection=(-m memcheck)

start=$SECONDS
echo "valgrind.sh: Python $ver: pytest ${selection[*]}"
env PYTHONMALLOC=malloc VELTRANE_CHECK_SCALE=0.05 \
    PYTHONPATH="$out/plugin${PYTHONPATH:+:$PYTHONPATH}" \
    PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider -p veltrane_valgrind_profile" \
    valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=yes \
        --num-callers=40 --error-limit=no \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --xml=yes --xml-file="$out/memcheck.%p.xml" \
    "$python" -m pytest -q "${selection[@]}"
status=$?
echo "valgrind.sh: pytest exited with status $status after $(( SECONDS - start ))s under valgrind"

"$python" "$root/scripts/reports.py" memcheck "$out" --status "$status" --name valgrind.sh
