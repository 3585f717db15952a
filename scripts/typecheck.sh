#!/usr/bin/env bash
# Type-check the stubs as a user's checker sees them: from an installed wheel.
#
#   scripts/typecheck.sh [PYVER]      (default 3.11)
#
# Builds a wheel of the tree with .venv/PYVER (made by `make venv`), installs
# it into the checker environment .venv/typecheck-PYVER (mypy, pyright and
# cryptography; made on first use and refreshed when this script changes),
# and runs tests/programs/typing/check.py there: mypy and pyright on
# tests/programs/typing/usage_ok.py (no errors) and tests/programs/typing/usage_bad.py (the
# expected errors), then usage_ok.py against the installed module.
#
# pyright runs on the `node` found on PATH; without one, the environment gets
# pyright's nodejs extra, a Node.js build packaged on PyPI.
set -euo pipefail

ver=${1:-3.11}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

build_python=.venv/$ver/bin/python
if [[ ! -x $build_python ]]; then
    echo "typecheck.sh: $build_python is missing; run 'make venv PY=$ver' first" >&2
    exit 2
fi
base_python=$(scripts/venv.sh --find "$ver")
env=.venv/typecheck-$ver
stamp=$env/.veltrane-stamp
dist=build/typecheck-$ver/dist

if command -v node >/dev/null 2>&1; then
    packages=(mypy pyright cryptography)
else
    packages=(mypy "pyright[nodejs]" cryptography)
fi
key=$( { echo "$base_python"; echo "${packages[*]}"; cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -d' ' -f1)

mkdir -p .venv
if command -v flock >/dev/null 2>&1; then
    exec 9>".venv/.typecheck-$ver.lock"
    flock 9
fi

if ! [[ -f $stamp && $(cat "$stamp") == "$key" ]] || ! "$env/bin/python" -c '' 2>/dev/null; then
    echo "typecheck.sh: creating $env (${packages[*]})"
    rm -rf "$env"
    "$base_python" -m venv "$env"
    "$env/bin/python" -m pip install -q --upgrade pip
    "$env/bin/python" -m pip install -q "${packages[@]}"
    echo "$key" >"$stamp"
fi

# A build directory of its own, so that this never races `make install`.
rm -rf "$dist"
VELTRANE_BUILD_BASE=build/typecheck-$ver "$build_python" -m pip wheel -q \
    --no-deps --no-build-isolation -w "$dist" .
wheel=$(ls "$dist"/veltrane-*.whl)
"$env/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"

"$env/bin/python" - <<'PY'
import subprocess, sys
mypy = subprocess.run([sys.executable, "-m", "mypy", "--version"], stdout=subprocess.PIPE,
                      universal_newlines=True).stdout.strip()
print("typecheck.sh: Python %s, %s" % (sys.version.split()[0], mypy))
PY
exec "$env/bin/python" tests/programs/typing/check.py
