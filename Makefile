# Every target installs what it needs first (scripts/setup.sh is idempotent).
PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test test-cpp test-python test-types test-package demo check-asan fuzz fuzz-build fuzz-smoke bench format clean

all: build

setup:
	@sh scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Every stage runs even after one fails; the last lines count each stage's
# results and all of them together.
test: build
	@sh scripts/run-tests.sh "$(MAKE)"

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-python:
	PYTHONPATH=$(BUILD) $(PYTHON) -m pytest -q tests/python

# The stubs against the built module, the examples against the stubs, and
# the direction of includes between the rooms of src/python.
test-types:
	$(PYTHON) scripts/check-layers.py
	PYTHONPATH=$(BUILD) MYPYPATH=stubs $(PYTHON) -m mypy.stubtest korvane \
	  --allowlist tests/typing/stubtest-allowlist.txt
	MYPYPATH=stubs $(PYTHON) -m mypy --config-file tests/typing/mypy.ini examples/
	PYTHONPATH=$(BUILD):src/python/classes MYPYPATH=stubs $(PYTHON) tests/typing/check_loaded.py

# The wheel, built from $(BUILD) and installed into a fresh virtual environment.
test-package:
	sh scripts/check-package.sh $(PYTHON) $(BUILD)

# The demo needs the module only, not the C++ tests.
demo: configure
	@cmake --build $(BUILD) --target korvane -j$(JOBS)
	PYTHONPATH=$(BUILD) $(PYTHON) examples/demo.py

# C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
check-asan: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_ASAN=ON -DKORVANE_PYTHON=OFF >/dev/null
	@cmake --build build-asan -j$(JOBS)
	ctest --test-dir build-asan --output-on-failure -j$(JOBS)

# libFuzzer targets (clang, with ASan and UBSan), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build: setup
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DKORVANE_FUZZ=ON -DKORVANE_PYTHON=OFF -DKORVANE_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" >/dev/null
	@cmake --build build-fuzz -j$(JOBS)

fuzz: fuzz-build
	@sh scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# Part of `make test`: the targets build and replay their seeds briefly.
fuzz-smoke: fuzz-build
	@sh scripts/run-fuzzers.sh build-fuzz 0 2000

bench: setup
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF \
	  -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@sh scripts/run-bench.sh build-bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-asan build-fuzz build-bench build-wheel korvane.egg-info
