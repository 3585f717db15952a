#!/usr/bin/env bash
# The test suite against the oldest dependency releases that the package
# metadata allows.
#
#   scripts/oldest-deps.sh PYVER [PYTEST_ARG...]     (make test-oldest PY=PYVER)
#
# Builds the module into a fresh virtual environment, build/oldest/PYVER/venv,
# reads the lower bound of each Requires-Dist line that applies to this
# interpreter from the metadata of the installed distribution (so what is
# tested is what a wheel states, markers evaluated by `packaging` as pip
# evaluates them), installs exactly that release of each (`cryptography`)
# with the test tools, checks the set with `pip check` and runs the suite
# and the documents' examples. A requirement without a lower bound fails
# the run: it would allow a release that nothing here has tested.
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

work=build/oldest/$ver
venv=$work/venv
rm -rf "$work"
mkdir -p "$work"
"$base_python" -m venv "$venv"
python=$venv/bin/python
"$python" -m pip install -q --upgrade pip
# The build tools of requirements-test.txt, and packaging to read markers.
"$python" -m pip install -q --upgrade "setuptools>=77; python_version >= '3.9'" \
    "setuptools>=61; python_version < '3.9'" wheel packaging
VELTRANE_BUILD_BASE=$work/build "$python" -m pip install -q --no-build-isolation --no-deps .

"$python" - >"$work/constraints.txt" <<'PY'
import email.parser, glob, os, sys, sysconfig
from packaging.requirements import Requirement

(metadata,) = glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "veltrane-*.dist-info", "METADATA"))
with open(metadata, encoding="utf-8") as f:
    requires = email.parser.Parser().parse(f).get_all("Requires-Dist") or []
for line in requires:
    req = Requirement(line)
    if req.marker is not None and not req.marker.evaluate({"extra": ""}):
        continue
    lower = [s.version for s in req.specifier if s.operator in (">=", "==", "~=")]
    if len(lower) != 1:
        sys.exit("oldest-deps: %r has no single lower bound" % line)
    print("%s==%s" % (req.name, lower[0]))
PY
echo "oldest-deps: Python $ver with $(tr '\n' ' ' <"$work/constraints.txt")"
"$python" -m pip install -q -c "$work/constraints.txt" -r requirements-test.txt
"$python" -m pip check
"$python" -c 'import cryptography, sys; print("oldest-deps: cryptography %s on Python %s" % (cryptography.__version__, sys.version.split()[0]))'
flags=()
[[ $ver == *d ]] && flags=(-X dev)
exec "$python" "${flags[@]}" -m pytest -q -p no:cacheprovider "$@"
