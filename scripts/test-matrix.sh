#!/usr/bin/env bash
# Run `make test` on several interpreters and report each one's result.
#
#   scripts/test-matrix.sh [--strict] [-j N] PYVER...
#
# Each interpreter has its own virtual environment (.venv/PYVER) and build
# directory (build/PYVER), so the runs are independent and go in parallel,
# N at a time (default: half the cores, at least 1). Each run's output goes
# to build/logs/test-PYVER.log and is printed whole, in the order given, as
# soon as that run and all runs before it have finished.
#
# An interpreter that is not installed is skipped, or counted as a failure
# with --strict. Exit status: 0 when every run passed, 1 otherwise.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

strict=0
jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
(( jobs >= 1 )) || jobs=1
versions=()
while (( $# )); do
    case $1 in
        --strict) strict=1 ;;
        -j) jobs=${2:?-j needs a number}; shift ;;
        -j*) jobs=${1#-j} ;;
        -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) versions+=("$1") ;;
    esac
    shift
done
if (( ${#versions[@]} == 0 )); then
    echo "usage: $0 [--strict] [-j N] PYVER..." >&2
    exit 2
fi

# An interpreter counts as installed when this machine has it or when the
# Debian unstable root provides it (scripts/debian-root.sh, made on first use).
have_python() {
    scripts/venv.sh --find "$1" >/dev/null 2>&1 || scripts/debian-root.sh has "$1" ||
        scripts/debian-root.sh --suite trixie has "$1"  # pypy3.11
}

logdir=build/logs
mkdir -p "$logdir"

present=()
declare -A result
for v in "${versions[@]}"; do
    rm -f "$logdir/test-$v.log" "$logdir/test-$v.rc"
    if have_python "$v"; then
        present+=("$v")
    else
        result[$v]="not installed"
    fi
done

# Runs in parallel must not share pytest's cache file.
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider"
make=${MAKE:-make}

run_one() {
    local v=$1 start rc
    start=$(date +%s)
    "$make" --no-print-directory test PY="$v" >"$logdir/test-$v.log" 2>&1 </dev/null
    rc=$?
    echo "$rc $(( $(date +%s) - start ))" >"$logdir/test-$v.rc.tmp"
    mv "$logdir/test-$v.rc.tmp" "$logdir/test-$v.rc"
}

pids=()
running=0
next=0
total=${#present[@]}
printed=0
failed=()

print_ready() {
    # Print, in order, every finished run whose predecessors are printed.
    while (( printed < total )) && [[ -f $logdir/test-${present[$printed]}.rc ]]; do
        local v=${present[$printed]} rc secs
        read -r rc secs <"$logdir/test-$v.rc"
        echo "================ Python $v: make test PY=$v ================"
        cat "$logdir/test-$v.log"
        if [[ $rc == 0 ]]; then
            result[$v]="passed (${secs}s)"
        else
            result[$v]="FAILED, exit $rc (${secs}s; log: $logdir/test-$v.log)"
        fi
        echo "================ Python $v: ${result[$v]}"
        echo
        printed=$(( printed + 1 ))
    done
}

while (( printed < total )); do
    # Keep up to $jobs runs going.
    while (( next < total && running < jobs )); do
        run_one "${present[$next]}" &
        pids+=($!)
        next=$(( next + 1 ))
        running=$(( running + 1 ))
    done
    if (( running > 0 )); then
        wait -n 2>/dev/null || true
        running=0
        for pid in "${pids[@]}"; do
            kill -0 "$pid" 2>/dev/null && running=$(( running + 1 ))
        done
    fi
    if (( running == 0 && next >= total )); then
        # A run that died without recording its status counts as failed.
        for v in "${present[@]}"; do
            [[ -f $logdir/test-$v.rc ]] || echo "125 0" >"$logdir/test-$v.rc"
        done
    fi
    print_ready
done
wait

echo "================ summary ================"
status=0
skipped=()
for v in "${versions[@]}"; do
    r=${result[$v]}
    echo "Python $v: $r"
    case $r in
        passed*) ;;
        "not installed") if (( strict )); then status=1; failed+=("$v"); else skipped+=("$v"); fi ;;
        *) status=1; failed+=("$v") ;;
    esac
done
if (( status )); then
    echo "failed: ${failed[*]}"
elif (( ${#skipped[@]} )); then
    echo "all installed interpreters passed; skipped (not installed): ${skipped[*]}"
else
    echo "all passed"
fi
exit $status
