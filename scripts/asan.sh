#!/usr/bin/env bash
# The test suite against a build of the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, under a stock interpreter.
#
#   scripts/asan.sh PYVER [PYTEST_ARG...]     (make asan PY=PYVER)
#   scripts/asan.sh --probe PYVER
#   scripts/asan.sh --build-only PYVER
#
# Builds the module with VELTRANE_SANITIZE=1 into build/PYVER-asan/module,
# leaving the module installed in .venv/PYVER alone, and runs pytest with
# that environment's interpreter, the sanitized module first on PYTHONPATH,
# the sanitizer runtimes preloaded and PYTHONMALLOC=malloc, so that every
# object allocation goes through the sanitizer's allocator. Child processes
# that the tests start inherit all of it. Leak detection is off: the
# interpreter itself leaves memory behind at exit (valgrind.sh looks for the
# module's leaks). Reports go to build/PYVER-asan/reports. The run fails
# when the suite fails or when any report has a frame in the module; reports
# elsewhere are printed.
#
# --probe builds a copy of the sources with four deliberate faults (a read
# past a heap block, a read after free, a signed overflow, an array index
# out of bounds), each switched on
# by VELTRANE_ASAN_PROBE, and checks that this script's run of the
# sanitizer_probe tests (-m sanitizer_probe) fails on each and reports it in
# the module.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

probe=0
build_only=0
case ${1:-} in
    --probe) probe=1; shift ;;
    --build-only) build_only=1; shift ;;
esac
ver=${1:-}
if [[ ! $ver =~ ^[0-9]+\.[0-9]+$ ]]; then
    echo "usage: $0 [--probe | --build-only] PYVER [PYTEST_ARG...]" >&2
    exit 2
fi
shift

scripts/venv.sh "$ver" || exit 1
python=$root/.venv/$ver/bin/python

runtime() {
    local path
    path=$(${CXX:-g++} -print-file-name="$1")
    # Without the library the compiler prints the bare name back.
    if [[ $path != /* || ! -e $path ]]; then
        echo "asan.sh: the compiler has no $1 (install its sanitizer runtime, e.g. libasan8 and libubsan1)" >&2
        return 1
    fi
    echo "$path"
}
libasan=$(runtime libasan.so) || exit 1
libubsan=$(runtime libubsan.so) || exit 1

# build TREE BASE: the sanitized module of the sources in TREE, into BASE/module.
build() {
    local tree=$1 base=$2
    rm -rf "$base/module"
    (cd "$tree" && VELTRANE_SANITIZE=1 VELTRANE_BUILD_BASE="$base/objects" \
        "$python" setup.py -q build_ext --build-lib "$base/module") || return 1
    ls "$base"/module/veltrane*.so >/dev/null 2>&1
}

# run_suite BASE PYTEST_ARG...: pytest against BASE/module; reports go to
# BASE/reports, which scripts/reports.py sorts. Exit status 0 only when the
# suite passed and no report has a frame in the module.
run_suite() {
    local base=$1
    shift
    local reports=$base/reports
    rm -rf "$reports"
    mkdir -p "$reports"
    local start=$SECONDS status
    env LD_PRELOAD="$libasan:$libubsan${LD_PRELOAD:+:$LD_PRELOAD}" \
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$reports/asan" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        PYTHONMALLOC=malloc \
        PYTHONPATH="$base/module${PYTHONPATH:+:$PYTHONPATH}" \
        PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider" \
        "$python" -m pytest -q --capture=sys "$@" 2>&1 | tee "$reports/output.log"
    status=${PIPESTATUS[0]}
    echo "asan.sh: pytest exited with status $status after $(( SECONDS - start ))s"

    # AddressSanitizer writes a file per reporting process. The
    # UndefinedBehaviorSanitizer runtime, loaded beside it, ignores log_path
    # and writes to standard error: its reports are the "runtime error" lines
    # of the output (of pytest itself, which therefore leaves the standard
    # error descriptor alone, and of child processes whose output a failing
    # test shows).
    grep -E "runtime error:" "$reports/output.log" >"$reports/ubsan" 2>/dev/null
    "$python" "$root/scripts/reports.py" asan "$reports" --status "$status" --name asan.sh
}

if (( ! probe )); then
    base=$root/build/$ver-asan
    start=$SECONDS
    echo "asan.sh: building the sanitized module for Python $ver in build/$ver-asan"
    build "$root" "$base" || { echo "asan.sh: FAILED: the sanitized build failed"; exit 1; }
    echo "asan.sh: built in $(( SECONDS - start ))s"
    if (( build_only )); then
        # For other runs under the sanitizers (scripts/fuzz.sh): the module's
        # directory and the runtimes to preload.
        echo "asan.sh: module $base/module"
        echo "asan.sh: preload $libasan:$libubsan"
        exit 0
    fi
    run_suite "$base" "$@"
    exit $?
fi

# --- the probe -------------------------------------------------------------
base=$root/build/$ver-asan-probe
tree=$base/tree
rm -rf "$tree"
mkdir -p "$tree"
cp -R setup.py pyproject.toml conftest.py README.md docs src tests benchmarks "$tree"/
"$python" - "$tree/src/digest.cpp" <<'PY' || exit 1
import sys
path = sys.argv[1]
anchor = "PyObject* password = params[0];"
faults = r"""
    const char* probe = getenv("VELTRANE_ASAN_PROBE");
    if (probe && PyUnicode_Check(password)) {
        if (probe[0] == 'h') {  // one byte past an 8-byte heap block
            char* block = static_cast<char*>(PyMem_Malloc(8));
            volatile char* view = block;
            volatile char byte = view[8];
            (void)byte;
            PyMem_Free(block);
        } else if (probe[0] == 'u') {  // signed overflow
            volatile int large = INT_MAX;
            volatile int sum = large + static_cast<int>(PyUnicode_GET_LENGTH(password)) + 1;
            (void)sum;
        } else if (probe[0] == 'b') {  // index past the end of an array
            int counts[4] = {1, 2, 3, 4};
            volatile int index = 4 + static_cast<int>(PyUnicode_GET_LENGTH(password) * 0);
            volatile int count = counts[index];
            (void)count;
        } else if (probe[0] == 'f') {  // an object read after its release
            PyObject* text = PyUnicode_FromString("released before use");
            Py_DECREF(text);
            volatile Py_ssize_t length = PyUnicode_GET_LENGTH(text);
            (void)length;
        }
    }
"""
text = open(path).read()
if text.count(anchor) != 1:
    sys.exit("asan.sh: cannot place the probe: %r not found once in %s" % (anchor, path))
open(path, "w").write(text.replace(anchor, anchor + faults))
PY
echo "asan.sh: building the probe copy in build/$ver-asan-probe"
build "$tree" "$base" || { echo "asan.sh: FAILED: the probe build failed"; exit 1; }

failed=()
for fault in heap-buffer-overflow:h heap-use-after-free:f signed-integer-overflow:u out-of-bounds:b; do
    kind=${fault%%:*}
    echo "==== probe: $kind"
    if (cd "$tree" && VELTRANE_ASAN_PROBE=${fault#*:} run_suite "$base" -m sanitizer_probe -x) >"$base/$kind.log" 2>&1; then
        echo "asan.sh: probe $kind: NOT CAUGHT (the run passed)"
        failed+=("$kind")
    elif ! grep -q "REPORT IN THE MODULE" "$base/$kind.log" ||
         ! grep -qE "${kind//-/.}" "$base/reports"/* 2>/dev/null; then
        echo "asan.sh: probe $kind: the run failed, but without a $kind report in the module"
        tail -n 30 "$base/$kind.log"
        failed+=("$kind")
    else
        echo "asan.sh: probe $kind: caught"
        grep -m1 -hE "ERROR: AddressSanitizer|runtime error" "$base/reports"/asan.* "$base/reports"/ubsan 2>/dev/null | sed 's/^/    /'
    fi
done
if (( ${#failed[@]} )); then
    echo "asan.sh: FAILED: the sanitizer run missed: ${failed[*]}"
    exit 1
fi
echo "asan.sh: every probe fault was caught"
