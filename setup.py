"""Builds the extension with the project's own CMake build, so that there is
one build description: Release, the flags of `make build`.

The module is installed as the package `korvane` (its `__init__` is the
extension itself), which lets the type stubs and `py.typed` sit beside it.

KORVANE_CMAKE_BUILD_DIR names an existing CMake build directory to build in
(`make test` passes its own, so the wheel reuses what `make build` made);
by default a private directory under setuptools' build tree is used.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        shared = os.environ.get("KORVANE_CMAKE_BUILD_DIR")
        build_dir = Path(shared).resolve() if shared else Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if not shared:
            # Only the module is needed; a shared directory keeps its own choice.
            configure.append("-DKORVANE_TESTS=OFF")
        jobs = os.environ.get("JOBS") or str(len(os.sched_getaffinity(0)))
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "korvane", "-j", jobs], check=True)

        built = build_dir / ("korvane" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            raise RuntimeError(f"CMake did not produce {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=(ROOT / "VERSION").read_text().strip(),
    packages=["korvane"],
    package_dir={"korvane": "stubs/korvane", "": "src/python/classes"},
    py_modules=["korvane_stubgen"],
    package_data={"korvane": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("korvane.__init__", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-wheel"}},
    zip_safe=False,
)
