#!/usr/bin/env bash
# Fuzz the module for a bounded time with tests/programs/fuzz_veltrane.py.
#
#   scripts/fuzz.sh PYVER [SECONDS]     (make fuzz PY=PYVER FUZZ_SECONDS=60)
#
# tests/programs/fuzz_loading.py fuzzes loading beside it, for as long, in fresh
# interpreters (FUZZ_LOAD_JOBS at a time, default 2).
#
# FUZZ_ENGINE=auto (default) uses atheris when a wheel of it installs from
# PyPI for the interpreter (into build/PYVER-fuzz/atheris, leaving
# .venv/PYVER alone; 3.7, 3.11 and 3.13 have wheels) and hypothesis
# otherwise; FUZZ_ENGINE=atheris, hypothesis or random forces one.
# FUZZ_THREADS=N (plain random inputs) runs N - 1 bystander threads that
# call the functions at the same time (tests/fuzz_veltrane.py --threads).
# FUZZ_ASAN=1 fuzzes the sanitized build of scripts/asan.sh instead of the
# module installed in .venv/PYVER, with plain random inputs unless an engine
# is named (atheris' coverage does not work under that runtime).
#
# atheris keeps its corpus in build/PYVER-fuzz/corpus (so later runs start
# from what earlier ones found) and writes a crashing input to
# build/PYVER-fuzz/crash-*; replay one with
#   .venv/PYVER/bin/python tests/programs/fuzz_veltrane.py --engine atheris FILE
# (with PYTHONPATH=build/PYVER-fuzz/atheris). hypothesis and random print
# the seed of each batch (hypothesis also a shrunk example). Fails on any
# finding: a SystemError, a crash, or an exception other than an ordinary
# one.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

ver=${1:-}
seconds=${2:-60}
if [[ ! $ver =~ ^[0-9]+\.[0-9]+(d|t|t-tsan)?$ || ! $seconds =~ ^[0-9]+$ ]]; then
    echo "usage: $0 PYVER [SECONDS]" >&2
    exit 2
fi
engine=${FUZZ_ENGINE:-auto}
[[ -n $engine ]] || engine=auto

scripts/venv.sh "$ver" || exit 1
python=$root/.venv/$ver/bin/python
out=$root/build/$ver-fuzz
mkdir -p "$out/corpus"

pythonpath=()
threads=${FUZZ_THREADS:-1}
if [[ $engine == auto && ( ${FUZZ_ASAN:-0} == 1 || $threads -gt 1 ) ]]; then
    # atheris' coverage hooks do not work with the compiler's sanitizer
    # runtime preloaded, and plain random inputs run faster than hypothesis.
    engine=random
fi
if [[ $engine == auto || $engine == atheris ]]; then
    if PYTHONPATH="$out/atheris" "$python" -c 'import atheris' >/dev/null 2>&1 ||
       { "$python" -m pip install -q --disable-pip-version-check --only-binary=:all: --target "$out/atheris" atheris >"$out/atheris-install.log" 2>&1 &&
         PYTHONPATH="$out/atheris" "$python" -c 'import atheris' >/dev/null 2>&1; }; then
        engine=atheris
        pythonpath+=("$out/atheris")
    elif [[ $engine == atheris ]]; then
        echo "fuzz.sh: atheris does not install for Python $ver (see $out/atheris-install.log)" >&2
        exit 1
    else
        echo "fuzz.sh: atheris does not install for Python $ver; using hypothesis"
        engine=hypothesis
    fi
fi

preload=()
if [[ ${FUZZ_ASAN:-0} == 1 ]]; then
    built=$(scripts/asan.sh --build-only "$ver") || { echo "$built"; echo "fuzz.sh: FAILED: the sanitized build failed"; exit 1; }
    module=$(sed -n 's/^asan.sh: module //p' <<<"$built")
    runtimes=$(sed -n 's/^asan.sh: preload //p' <<<"$built")
    pythonpath=("$module" "${pythonpath[@]}")
    preload=(LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc
             ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1"
             UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    echo "fuzz.sh: fuzzing the sanitized build in $module"
fi

joined=$(IFS=:; echo "${pythonpath[*]}")
start=$SECONDS
# Loading, beside the engine and for as long: hostile stand-ins for what the
# execute step imports and calls, in fresh interpreters (tests/programs/fuzz_loading.py).
env "${preload[@]}" PYTHONPATH="$joined${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" tests/programs/fuzz_loading.py --seconds "$seconds" --jobs "${FUZZ_LOAD_JOBS:-2}" \
    >"$out/load.log" 2>&1 &
load_pid=$!
if [[ $engine == atheris ]]; then
    args=(--engine atheris --seconds "$seconds" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096
          -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus")
else
    args=(--engine "$engine" --seconds "$seconds")
    (( threads > 1 )) && args+=(--threads "$threads")
fi
env "${preload[@]}" PYTHONPATH="$joined${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" tests/programs/fuzz_veltrane.py "${args[@]}" 2>&1 | tee "$out/fuzz.log"
status=${PIPESTATUS[0]}
elapsed=$(( SECONDS - start ))
wait "$load_pid"
load_status=$?
cat "$out/load.log"
if (( status != 0 )); then
    echo "fuzz.sh: FAILED: $engine found a fault after ${elapsed}s (exit status $status; log $out/fuzz.log)"
    for crash in "$out"/crash-*; do
        [[ -e $crash ]] && echo "fuzz.sh: crashing input: $crash"
    done
    exit 1
fi
if (( load_status != 0 )); then
    echo "fuzz.sh: FAILED: the loading fuzzer found a fault (exit status $load_status; log $out/load.log)"
    exit 1
fi
echo "fuzz.sh: passed: $engine and loading, ${elapsed}s, Python $ver, no finding"
