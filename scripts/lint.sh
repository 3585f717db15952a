#!/usr/bin/env bash
# make lint and make format.
#
#   scripts/lint.sh [--strict]     every hook of .pre-commit-config.yaml on every
#                                  file, then scripts/static-analysis.py
#   scripts/lint.sh --format       only the hooks that rewrite files
#
# The hooks' tools come from PyPI through pre-commit, which lives in the tool
# environment .venv/lint (requirements-lint.txt) made with the newest
# interpreter from 3.11 on. clang-tidy and cppcheck are Debian's, installed
# when missing (as root). As root, the Debian unstable root is made or
# brought up to date first (scripts/debian-root.sh), since the analysis
# checks the sources against its 3.14 and 3.15 headers too; --strict (CI)
# fails when a set of headers is missing. Exit status: 0 when every check
# passed, 1 otherwise (a hook that rewrote a file counts as failed).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

mode=lint
args=()
case ${1:-} in
    --format) mode=format ;;
    --strict) args=(--strict) ;;
    "") ;;
    *) echo "usage: $0 [--strict | --format]" >&2; exit 2 ;;
esac

scripts/venv.sh --tools lint || exit 1
python=.venv/lint/bin/python
pre_commit=(.venv/lint/bin/pre-commit run --all-files --show-diff-on-failure)

if [[ $mode == format ]]; then
    status=0
    for hook in ruff-format clang-format trailing-whitespace end-of-file; do
        # A hook that rewrote files exits 1; that is the point here.
        "${pre_commit[@]}" "$hook" >/dev/null || true
    done
    # What is left is not the formatters' to fix.
    "${pre_commit[@]}" ruff-format || status=1
    "${pre_commit[@]}" clang-format || status=1
    exit $status
fi

missing=()
command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
command -v cppcheck >/dev/null 2>&1 || missing+=(cppcheck)
# Debian 12's PyPy headers for pypy3.9.
[[ -e /usr/include/pypy3.9/Python.h ]] || ! command -v apt-get >/dev/null 2>&1 || missing+=(pypy3-dev)
if (( ${#missing[@]} )) && (( EUID == 0 )); then
    echo "lint.sh: installing ${missing[*]} from Debian"
    { apt-get install -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends "${missing[@]}" ||
        { apt-get update -qq && apt-get install -o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends "${missing[@]}"; }
    } >/dev/null 2>&1 || echo "lint.sh: apt-get could not install ${missing[*]}" >&2
fi
if (( EUID == 0 )); then
    scripts/debian-root.sh setup || echo "lint.sh: the Debian unstable root could not be made" >&2
fi

status=0
"${pre_commit[@]}" || status=1
"$python" scripts/static-analysis.py "${args[@]}" || status=1
if (( status )); then
    echo "lint.sh: FAILED (the hooks that rewrite files have rewritten them: see git diff)"
else
    echo "lint.sh: passed"
fi
exit $status
