#!/bin/sh
# Builds the wheel, installs it into a fresh virtual environment (with the
# system site packages, for the test tools) and runs tests/package/smoke.py
# with it from outside the source tree, then type-checks that script against
# the installed stubs.
#
#   scripts/check-package.sh PYTHON [CMAKE_BUILD_DIR]
#
# With CMAKE_BUILD_DIR the wheel's CMake step builds there (a no-op after
# `make build` into it); otherwise it makes its own Release build.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 PYTHON [CMAKE_BUILD_DIR]" >&2
  exit 2
fi
python=$1
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 2 ]; then
  KORVANE_CMAKE_BUILD_DIR=$(cd "$2" && pwd)
  export KORVANE_CMAKE_BUILD_DIR
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

cd "$root"
if ! "$python" -m build --no-isolation --wheel --outdir "$work/dist" . >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "check-package: building the wheel failed" >&2
  exit 1
fi
wheel=$(ls "$work"/dist/korvane-*.whl)
echo "check-package: built $(basename "$wheel")"

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

cp tests/package/smoke.py "$work/smoke.py"
cd "$work"
env -u PYTHONPATH -u MYPYPATH "$work/venv/bin/python" smoke.py
env -u PYTHONPATH -u MYPYPATH "$work/venv/bin/python" -m mypy --strict --no-incremental smoke.py
# The stub generator comes installed as a command.
printf 'struct Point { 1: i32 x }\n' > point.thrift
env -u PYTHONPATH -u MYPYPATH "$work/venv/bin/korvane-stubgen" point.thrift -o point_thrift.pyi
grep -q "^class Point:" point_thrift.pyi || { echo "check-package: korvane-stubgen wrote no stub" >&2; exit 1; }
echo "check-package: korvane-stubgen installed"
