"""The type-checking pattern for loaded IDL files, proven: writes the stubs of
tests/typing/loaded/orders_thrift.py and keywords_thrift.py with korvane-stubgen, then runs mypy on
good.py (no errors) and on each bad_*.py (exactly the error its "# expect:"
comment names, on that line).

Usage: check_loaded.py (korvane and korvane_stubgen importable)
"""

import re
import shutil
import sys
import tempfile
from pathlib import Path

from mypy import api

import korvane_stubgen

HERE = Path(__file__).resolve().parent
LOADED = HERE / "loaded"
IDLS = {"orders_thrift": HERE.parent / "python" / "idl" / "orders" / "orders.thrift",
        "keywords_thrift": HERE.parent / "python" / "idl" / "keywords" / "keywords.thrift"}


def mypy(directory, target):
    out, err, status = api.run([
        "--no-incremental", "--python-version", "3.9", "--strict-optional", "--no-error-summary",
        "--config-file", str(HERE / "mypy.ini"), "--cache-dir", str(directory / ".mypy_cache"),
        str(directory / target)])
    return [line for line in out.splitlines() if ": error:" in line], err, status


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for source in LOADED.glob("*.py"):
            shutil.copy(source, work / source.name)
        for name, idl in IDLS.items():
            (work / (name + ".pyi")).write_text(korvane_stubgen.stub_text(idl))
        errors, err, _ = mypy(work, "good.py")
        if errors or err:
            failures.append("good.py: expected no errors, got:\n  " + "\n  ".join(errors + [err]))
        for bad in sorted(LOADED.glob("bad_*.py")):
            lines = bad.read_text().splitlines()
            expected = [(n + 1, m.group(1)) for n, line in enumerate(lines)
                        if (m := re.search(r"# expect: (.*)$", line))]
            errors, err, _ = mypy(work, bad.name)
            for line_no, text in expected:
                if not any(f"{bad.name}:{line_no}: error: {text}" in e for e in errors):
                    failures.append(f"{bad.name}:{line_no}: expected '{text}', got:\n  " + "\n  ".join(errors))
            if len(errors) != len(expected):
                failures.append(f"{bad.name}: expected {len(expected)} error(s), got:\n  " + "\n  ".join(errors))
    for failure in failures:
        print(failure)
    print("loaded-module typing: " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
