#!/usr/bin/env bash
# The test suite against the oldest dependency releases that the package
# metadata allows.
#
#   scripts/oldest-deps.sh PYVER [PYTEST_ARG...]     (make test-oldest PY=PYVER)
#
# Builds the module into a fresh virtual environment, build/oldest/PYVER/venv,
# resolves the package's dependencies (pyproject.toml's, which the wheel's
# Requires-Dist lines state) for this interpreter with uv's lowest-direct
# resolution (each dependency at the oldest release it allows, what that one
# needs at the newest that fits, markers evaluated for the interpreter),
# installs exactly that set with the test tools, checks it with `pip check`
# and runs the suite and the documents' examples. uv comes from the tool
# environment .venv/oldest (requirements-oldest.txt). That every dependency
# has a lower bound at all is a test (tests/tooling/test_dependencies.py):
# without one, the oldest release would be one that nothing here has tested.
#
# The environment takes its packages from PyPI alone, so it is for
# interpreters that PyPI has cryptography wheels for; the Debian roots of
# processors without them (i386, armhf, s390x) test Debian's own
# python3-cryptography, which the lower bound must not exceed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

ver=${1:-}
if [[ ! $ver =~ ^[0-9]+\.[0-9]+d?$ ]]; then
    echo "usage: $0 PYVER [PYTEST_ARG...]" >&2
    exit 2
fi
shift
base_python=$(scripts/venv.sh --find "$ver")
scripts/venv.sh --tools oldest >/dev/null
uv=$root/.venv/oldest/bin/uv

work=build/oldest/$ver
venv=$work/venv
rm -rf "$work"
mkdir -p "$work"
"$base_python" -m venv "$venv"
python=$venv/bin/python
"$python" -m pip install -q --upgrade pip
# The build tools of requirements-test.txt.
"$python" -m pip install -q --upgrade "setuptools>=77; python_version >= '3.9'" \
    "setuptools>=61; python_version < '3.9'" wheel
VELTRANE_BUILD_BASE=$work/build "$python" -m pip install -q --no-build-isolation --no-deps .

"$uv" pip compile --quiet --no-header --no-annotate --resolution lowest-direct --python "$python" \
    pyproject.toml -o "$work/constraints.txt"
echo "oldest-deps: Python $ver with $(tr '\n' ' ' <"$work/constraints.txt")"
"$python" -m pip install -q -c "$work/constraints.txt" -r requirements-test.txt
"$python" -m pip check
"$python" -c 'import cryptography, sys; print("oldest-deps: cryptography %s on Python %s" % (cryptography.__version__, sys.version.split()[0]))'
flags=()
[[ $ver == *d ]] && flags=(-X dev)
exec "$python" "${flags[@]}" -m pytest -q -p no:cacheprovider "$@"
