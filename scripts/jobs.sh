#!/usr/bin/env bash
# Run a table of named jobs side by side, no more at once than the machine
# gives, and report each one's result.
#
#   scripts/jobs.sh [-j N] [--strict] < TABLE
#
# TABLE has one job a line (blank lines and # comments aside):
#
#   NAME  SECONDS  AFTER  COMMAND...
#
# SECONDS is the job's recorded duration: of the jobs that may start, the
# longest starts first, a job counting the longest chain of jobs that wait
# for it as part of it, so that the run ends as early as the slots allow.
# AFTER names a job that must have passed before this one starts (a
# comma-separated list, or - for none); when it failed, this one is not run
# and fails too. COMMAND runs under bash -c with its output in
# build/logs/NAME.log, printed whole once the job has finished. A COMMAND of
# `skip: REASON` records the job as skipped, which fails the run only with
# --strict. N defaults to nproc, the processors this process may run on (its
# CPU affinity: `taskset -c 0,1` gives 2), or VELTRANE_JOBS.
#
# The summary gives each job's result and duration beside the recorded one,
# and the line of its log that starts with "lines: " (a coverage figure).
# Exit status: 0 when every job passed, 1 otherwise.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

jobs=${VELTRANE_JOBS:-$(nproc 2>/dev/null || echo 1)}
strict=0
while (( $# )); do
    case $1 in
        -j) jobs=${2:?-j needs a number}; shift ;;
        -j*) jobs=${1#-j} ;;
        --strict) strict=1 ;;
        -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "usage: $0 [-j N] [--strict] < TABLE" >&2; exit 2 ;;
    esac
    shift
done
(( jobs >= 1 )) || jobs=1

names=()
declare -A seconds=() after=() command=() state=() took=()
while read -r name secs deps cmd; do
    [[ -z $name || $name == \#* ]] && continue
    if [[ -z $cmd || ! $secs =~ ^[0-9]+$ ]]; then
        echo "jobs.sh: malformed line for job '$name': NAME SECONDS AFTER COMMAND" >&2
        exit 2
    fi
    names+=("$name")
    seconds[$name]=$secs
    after[$name]=${deps//,/ }
    [[ $deps == - ]] && after[$name]=
    command[$name]=$cmd
    state[$name]=waiting
done
(( ${#names[@]} )) || { echo "jobs.sh: no jobs" >&2; exit 2; }

# A job's rank: its own duration and that of the longest chain of jobs that
# wait for it, so that what others wait for starts first.
declare -A rank=()
for name in "${names[@]}"; do rank[$name]=${seconds[$name]}; done
for _ in "${names[@]}"; do
    for name in "${names[@]}"; do
        for dep in ${after[$name]}; do
            [[ -v rank[$dep] ]] || continue
            (( rank[$dep] < seconds[$dep] + rank[$name] )) && rank[$dep]=$(( seconds[$dep] + rank[$name] ))
        done
    done
done

logdir=build/logs
mkdir -p "$logdir"
# Runs in parallel must not share pytest's cache file.
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider"
start=$(date +%s)
echo "jobs.sh: ${#names[@]} jobs, up to $jobs at once"

run_job() {
    local name=$1 t0 rc
    t0=$(date +%s)
    bash -c "${command[$name]}" >"$logdir/$name.log" 2>&1 </dev/null
    rc=$?
    echo "$rc $(( $(date +%s) - t0 ))" >"$logdir/$name.rc.tmp"
    mv "$logdir/$name.rc.tmp" "$logdir/$name.rc"
}

# finish NAME RESULT: prints a finished job's log and records its result.
finish() {
    local name=$1
    state[$name]=$2
    echo "================ $name: ${command[$name]} ================"
    [[ -f $logdir/$name.log ]] && cat "$logdir/$name.log"
    echo "================ $name: ${state[$name]}"
    echo
}

# Fails the waiting jobs whose AFTER jobs did not pass, without running them.
settle_blocked() {
    local name dep
    for name in "${names[@]}"; do
        [[ ${state[$name]} == waiting ]] || continue
        for dep in ${after[$name]}; do
            case ${state[$dep]:-missing} in
                passed*|waiting|running) ;;
                *) rm -f "$logdir/$name.log"
                   finish "$name" "FAILED, not run: $dep did not pass"; break ;;
            esac
        done
    done
}

# Sets `best` to the next job to start: the highest ranked of the waiting
# jobs whose AFTER jobs have all passed; empty when none may start yet.
pick() {
    local name dep ready
    best=
    for name in "${names[@]}"; do
        [[ ${state[$name]} == waiting ]] || continue
        ready=1
        for dep in ${after[$name]}; do
            [[ ${state[$dep]} == passed* ]] || ready=0
        done
        (( ready )) || continue
        if [[ -z $best ]] || (( rank[$name] > rank[$best] )); then best=$name; fi
    done
}

running=0
while :; do
    while (( running < jobs )); do
        settle_blocked
        pick
        [[ -n $best ]] || break
        name=$best
        rm -f "$logdir/$name.rc" "$logdir/$name.log"
        if [[ ${command[$name]} == skip:* ]]; then
            finish "$name" "skipped (${command[$name]#skip: })"
            continue
        fi
        state[$name]=running
        run_job "$name" &
        running=$(( running + 1 ))
    done
    (( running )) || break
    wait -n 2>/dev/null || true
    for name in "${names[@]}"; do
        [[ ${state[$name]} == running && -f $logdir/$name.rc ]] || continue
        read -r rc secs <"$logdir/$name.rc"
        took[$name]=$secs
        if [[ $rc == 0 ]]; then
            finish "$name" "passed (${secs}s)"
        else
            finish "$name" "FAILED, exit $rc (${secs}s; log: $logdir/$name.log)"
        fi
        running=$(( running - 1 ))
    done
    # A job whose shell died before it recorded its status.
    if (( running )) && ! jobs -r | grep -q .; then
        for name in "${names[@]}"; do
            [[ ${state[$name]} == running ]] && finish "$name" "FAILED, died without a status"
        done
        running=0
    fi
done
wait

echo "================ summary ($(( $(date +%s) - start ))s, up to $jobs at once) ================"
status=0
failed=()
for name in "${names[@]}"; do
    figure=$(sed -n 's/^lines: /; line coverage /p' "$logdir/$name.log" 2>/dev/null | head -n 1)
    printf '%-16s %s%s\n' "$name" "${state[$name]}" \
        "${took[$name]:+ (recorded ${seconds[$name]}s)}$figure"
    case ${state[$name]} in
        passed*) ;;
        skipped*) (( strict )) && { status=1; failed+=("$name"); } ;;
        *) status=1; failed+=("$name") ;;
    esac
done
if (( status )); then echo "jobs.sh: failed: ${failed[*]}"; else echo "jobs.sh: all passed"; fi
exit $status
