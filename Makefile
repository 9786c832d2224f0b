# Set-up and the two main jobs. `make demo` and `make test` work on a fresh
# machine: they install the system and Python packages they need, create
# the virtual environment .venv, build the package into it and run.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
JOBS ?= 2
# WERROR=ON makes the compiler's warnings (-Wall -Wextra) errors in the
# project's own targets, as CI builds them.
WERROR ?= OFF
# Architectures compiled by `make cuda-check`: all eight a release build
# compiles (about five minutes on two cores); CUDA_CHECK_ARCHS=80-real
# checks one for a quicker look.
CUDA_CHECK_ARCHS ?= 75-real;80-real;86-real;89-real;90-real;100-real;120-real;120-virtual

SYSTEM_PACKAGES := g++ cmake ninja-build libgtest-dev python3-dev python3-venv clang-format \
  libglu1-mesa libgl1 libopengl0 libglx0 libxcursor1 libxft2 libxinerama1 libxrender1 libxext6 libxfixes3 \
  libx11-6 libfontconfig1 libfreetype6 libgomp1 \
  libsuitesparse-dev libopenblas0-pthread libcgal-dev
# Names only: the versions come from constraints.txt. scikit-sparse (the
# direct solver's CHOLMOD) is built from source against Debian's SuiteSparse
# with the build tools installed first (BUILD_TOOLS), not in an isolated
# build environment of unpinned versions.
BUILD_TOOLS := numpy scipy cython setuptools wheel
PYTHON_PACKAGES := $(BUILD_TOOLS) pytest ruff gmsh pyamg matplotlib tqdm h5py scikit-build-core nanobind nibabel mne scikit-sparse

.PHONY: all dev demo test test-cpp test-python test-sanitize test-device fuzz install system-deps cuda-check bench \
  lint format docs clean

all: install

# Missing Debian packages are installed with apt-get: directly as root,
# through sudo otherwise; without sudo the set-up stops and names the command
# to run. Nothing else in the set-up needs root.
$(VENV)/.system-deps:
	@missing=""; for p in $(SYSTEM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then as_root=""; \
	  elif command -v sudo >/dev/null 2>&1; then as_root="sudo"; \
	  else echo "error: missing system packages; as root, run: apt-get update && apt-get install -y --no-install-recommends$$missing" >&2; exit 1; fi; \
	  echo "installing system packages:$$missing"; \
	  $$as_root apt-get update && $$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	@touch $@

# Python packages at the versions in constraints.txt, the ones tested here.
$(VENV)/.python-deps: $(VENV)/.system-deps constraints.txt
	$(PIP) install --quiet --constraint constraints.txt pip
	$(PIP) install --quiet --constraint constraints.txt $(BUILD_TOOLS)
	$(PIP) install --quiet --constraint constraints.txt --no-build-isolation $(PYTHON_PACKAGES)
	@touch $@

system-deps: $(VENV)/.python-deps

# The package, built by scikit-build-core in build/ (kept for incremental builds).
# `make install CUDA=1` installs the CUDA build instead (nvcc, all release
# architectures; built in its own directory) and CuPy, the array library the
# driver hands that build (the package's cuda extra).
CUDA ?= 0
ifeq ($(CUDA),1)
INSTALL_ENV := COILFIELD_CUDA=ON SKBUILD_BUILD_DIR=build/cuda-install
CUDA_PYTHON_PACKAGES := cupy-cuda13x
endif
install: $(VENV)/.python-deps
	$(if $(CUDA_PYTHON_PACKAGES),$(PIP) install --quiet --constraint constraints.txt $(CUDA_PYTHON_PACKAGES))
	$(INSTALL_ENV) COILFIELD_WERROR=$(WERROR) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --quiet --no-build-isolation --no-deps .

# The sphere with its closed-form check, then the template head (built from
# the anatomy MNE-Python ships) with coils over C3 and F3, into coilfield-example/.
demo: install
	$(PY) -m coilfield demo
	$(PY) -m coilfield example --out coilfield-example

test: install test-cpp test-python

test-cpp: $(VENV)/.python-deps
	cmake -S . -B build/cpp -G Ninja -DCOILFIELD_TESTS=ON -DCOILFIELD_PYTHON=OFF -DCOILFIELD_WERROR=$(WERROR)
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

test-python: install
	$(PY) -m pytest -q tests

# Both test suites against the host build instrumented with AddressSanitizer
# and UndefinedBehaviorSanitizer, in its own directory. The C++ tests run in
# one process, so that worker pools and fiber stacks carry over from launch
# to launch as in a long session, with leak detection. Python itself is not
# instrumented: it runs with the ASan runtime preloaded, and libstdc++ with
# it (ASan intercepts throw, which it can only do if libstdc++ is loaded when
# it starts), without leak detection (the interpreter keeps memory at exit).
# pytest captures at the Python level only, so that a sanitizer report,
# written to file descriptor 2 just before the process ends, is seen.
# Stack use-after-return detection stays off: each fiber would map and unmap
# a fake stack of its own, which makes the C++ tests some 20 times slower.
SANITIZE_BUILD := build/sanitize
SANITIZE_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so.6)
SANITIZE_ASAN := detect_stack_use_after_return=0:check_initialization_order=1:strict_init_order=1
SANITIZE_UBSAN := print_stacktrace=1:halt_on_error=1
test-sanitize: $(VENV)/.python-deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOILFIELD_SANITIZE=ON \
	  -DCOILFIELD_WERROR=$(WERROR) \
	  -DCOILFIELD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=$(SANITIZE_ASAN):detect_leaks=1 UBSAN_OPTIONS=$(SANITIZE_UBSAN) \
	  $(SANITIZE_BUILD)/coilfield_cpp_tests --gtest_brief=1
	LD_PRELOAD="$(SANITIZE_PRELOAD)" ASAN_OPTIONS=$(SANITIZE_ASAN):detect_leaks=0 UBSAN_OPTIONS=$(SANITIZE_UBSAN) \
	  PYTHONPATH=python:$(SANITIZE_BUILD)/python $(PY) -m pytest -q --capture=sys tests

# The Python suites against the strict build, in its own directory: the host
# backend whose module takes only arrays that DLPack marks as CUDA device
# memory, as the CUDA build's does. The driver then hands it the arrays of
# its test double (coilfield/solve/strict_arrays.py), which hold host memory but
# refuse every implicit conversion to NumPy, so a host array that reaches the
# module or a device array that reaches NumPy fails as it would on a GPU.
# The installed host build is the reference the strict build's outputs are
# compared with, bit for bit.
DEVICE_BUILD := build/device
test-device: install
	cmake -S . -B $(DEVICE_BUILD) -G Ninja -DCOILFIELD_STRICT_DEVICE=ON -DCOILFIELD_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(DEVICE_BUILD) -j $(JOBS)
	PYTHONPATH=python:$(DEVICE_BUILD)/python $(PY) -m pytest -q tests

# Malformed meshes, arrays, coil and position files and options through the
# Python API and the command line, from a fixed seed (a few minutes).
FUZZ_SEED ?= 20240611
FUZZ_CASES ?= 400
fuzz: install
	$(PY) tests/fuzz/fuzz_inputs.py --seed $(FUZZ_SEED) --cases $(FUZZ_CASES)

# Compiles the CUDA backend (kernels with nvcc, bindings against the CUDA
# runtime); needs the CUDA toolkit, not a GPU.
cuda-check: $(VENV)/.python-deps
	cmake -S . -B build/cuda -G Ninja -DCOILFIELD_CUDA=ON -DCMAKE_CUDA_ARCHITECTURES="$(CUDA_CHECK_ARCHS)" \
	  -DCOILFIELD_WERROR=$(WERROR) \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build build/cuda -j $(JOBS)
	PYTHONPATH=python:build/cuda/python $(PY) -c "from coilfield import _solver_ext as m; \
	  assert '/build/cuda/' in m.__file__, m.__file__; print('CUDA module imports:', m.__file__, m.BLOCK_SIZES)"

# The style and the shape of the code, as CI checks them: ruff on the Python,
# the driver's layers (imports one way, no circle, no private names across
# modules), the generated reference and benchmark pages up to date, and clang-format on
# the C++ (check only; `make format` applies it).
CXX_SOURCES = $(shell find src tests/cpp -name '*.cu' -o -name '*.cuh' -o -name '*.cpp' -o -name '*.hpp' | sort)
lint: install
	$(VENV)/bin/ruff check python tests bench tools
	$(PY) tools/check_layers.py
	$(PY) tools/docs.py --check
	$(PY) tools/bench_tables.py --check
	clang-format --dry-run --Werror $(CXX_SOURCES)

format:
	clang-format -i $(CXX_SOURCES)

# The reference pages generated from the code (docs/cli.md, docs/formats.md).
docs: install
	$(PY) tools/docs.py

# Development build in $(BUILD): native modules and C++ tests, no install.
# Use it with PYTHONPATH=python:$(BUILD)/python.
BUILD ?= build/dev
dev: $(VENV)/.python-deps
	cmake -S . -B $(BUILD) -G Ninja -DCOILFIELD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(BUILD) -j $(JOBS)

# Every benchmark (each records its results in bench/results/), then the
# tables of docs/benchmarks.md from them.
bench: install
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done
	$(PY) tools/bench_tables.py

clean:
	rm -rf build
