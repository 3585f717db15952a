#!/usr/bin/env bash
# Tests under ThreadSanitizer, on the free-threaded interpreter built with it
# (3.13t-tsan, scripts/free-threaded.sh) and the module built by that
# interpreter, which its configuration compiles with -fsanitize=thread too.
#
#   scripts/tsan.sh [--probe] PYVER [PYTEST_ARG...]    (make tsan)
#
# Runs pytest with .venv/PYVER's interpreter (its module as `make install`
# left it), TSAN_OPTIONS naming CPython's own suppressions for the
# free-threaded build (Tools/tsan/suppressions_free_threading.txt of the same
# source, installed beside the interpreter) and one report file per process
# in build/PYVER/tsan. Child processes that the tests start inherit all of
# it. The GIL stays as the caller's PYTHON_GIL says (make tsan: 0). The run
# fails when the tests fail or when any report has a frame in the module;
# reports elsewhere (the interpreter, cryptography, cffi) are counted and
# the first of them printed.
#
# A run that has not ended after VELTRANE_TSAN_TIMEOUT seconds (default
# 900) is ended and fails.
#
# --probe checks the check: a thread test of its own that races on a
# counter in a C function built under the same flags, which must be found.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

probe=0
if [[ ${1:-} == --probe ]]; then probe=1; shift; fi
ver=${1:-}
if [[ ! $ver =~ ^[0-9]+\.[0-9]+t-tsan$ ]]; then
    echo "usage: $0 [--probe] PYVER-tsan [PYTEST_ARG...]   (for example: $0 3.13t-tsan tests/test_threads.py)" >&2
    exit 2
fi
shift

python=$root/.venv/$ver/bin/python
[[ -x $python ]] || { echo "tsan.sh: no .venv/$ver: make install PY=$ver first" >&2; exit 1; }
base=$("$python" -c 'import sys; print(sys.base_prefix)')
suppressions=$base/share/veltrane/suppressions_free_threading.txt
[[ -f $suppressions ]] || { echo "tsan.sh: no $suppressions (scripts/free-threaded.sh installs it)" >&2; exit 1; }
"$python" -c 'import sysconfig, sys; sys.exit("-fsanitize=thread" not in sysconfig.get_config_var("CFLAGS"))' ||
    { echo "tsan.sh: $python is not built with ThreadSanitizer" >&2; exit 1; }

reports=$root/build/$ver/tsan
# A crash under the sanitizer can end in a process that spins instead of
# dying; the run is ended after this long (VELTRANE_TSAN_TIMEOUT seconds).
limit=${VELTRANE_TSAN_TIMEOUT:-900}

# run PYTEST_ARG...: pytest under the sanitizer, then the reports judged
# (scripts/reports.py).
run() {
    rm -rf "$reports"
    mkdir -p "$reports"
    # CPython's suppressions, and one of ours: 3.13's sys._clear_type_cache()
    # (type_cache_clear) writes the type cache's entries with plain stores
    # while other threads' lookups read them (a race of the interpreter's
    # own, which the thread tests reach by clearing the cache; the module
    # appears in those stacks only as a caller of the lookup).
    { cat "$suppressions"; echo "race:type_cache_clear"; } >"$reports/suppressions.txt"
    local start=$SECONDS status
    # halt_on_error=0 and exitcode=0: every report is written and the suite
    # runs to its end; the reports decide. Without history_size the stack
    # of the earlier access is often lost in a long run.
    env TSAN_OPTIONS="suppressions=$reports/suppressions.txt:halt_on_error=0:exitcode=0:history_size=7:second_deadlock_stack=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
        PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider" \
        timeout -k 10 "$limit" "$python" -m pytest -q "$@" 2>&1 | tee "$reports/output.log"
    status=${PIPESTATUS[0]}
    echo "tsan.sh: pytest exited with status $status after $(( SECONDS - start ))s (PYTHON_GIL=${PYTHON_GIL:-unset})"
    if (( status == 124 || status == 137 )); then
        echo "tsan.sh: FAILED: the run did not end within ${limit}s (a hang, or a crash that the sanitizer's signal handling turned into one)"
    fi
    "$python" "$root/scripts/reports.py" tsan "$reports" --status "$status" --name tsan.sh
}

if (( ! probe )); then
    if (( $# == 0 )); then set -- tests/test_threads.py; fi
    run "$@"
    exit $?
fi

# --- the probe: a racy C function named like the module's sources ----------
tree=$root/build/$ver/tsan-probe
rm -rf "$tree"
mkdir -p "$tree/src"
cat >"$tree/src/racy.cpp" <<'EOF'
#include <Python.h>
static long counter = 0;
static PyObject* bump(PyObject*, PyObject*) {
    for (int i = 0; i < 100000; ++i) ++counter;  // unsynchronised on purpose
    return PyLong_FromLong(counter);
}
static PyMethodDef methods[] = {{"bump", bump, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "veltrane_racy", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_veltrane_racy() { return PyModuleDef_Init(&def); }
EOF
cat >"$tree/test_racy.py" <<'EOF'
import threading

import veltrane_racy


def test_racy():
    # Started together and long enough to overlap on two processors too:
    # calls that only follow one another are ordered by the interpreter's
    # own atomics, and the sanitizer sees no race between them.
    start = threading.Barrier(4)

    def bump():
        start.wait()
        for _ in range(50):
            veltrane_racy.bump()

    threads = [threading.Thread(target=bump) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
EOF
(cd "$tree" && "$python" - <<'EOF') || { echo "tsan.sh: FAILED: the probe did not build"; exit 1; }
from setuptools import Distribution, Extension
dist = Distribution({"name": "veltrane_racy", "ext_modules": [Extension("veltrane_racy", ["src/racy.cpp"])]})
cmd = dist.get_command_obj("build_ext")
cmd.inplace = True
cmd.ensure_finalized()
cmd.run()
EOF
if PYTHONPATH=$tree run "$tree/test_racy.py" >"$tree/probe.log" 2>&1; then
    echo "tsan.sh: FAILED: the probe's race was not reported"
    tail -n 30 "$tree/probe.log"
    exit 1
fi
if ! grep -q "THREADSANITIZER REPORT IN THE MODULE" "$tree/probe.log" || ! grep -q "data race" "$tree/probe.log"; then
    echo "tsan.sh: FAILED: the probe run failed without a data race report in src/"
    tail -n 30 "$tree/probe.log"
    exit 1
fi
echo "tsan.sh: the probe's race was caught ($(grep -m1 -o 'data race.*' "$tree/probe.log"))"
