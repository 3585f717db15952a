# Developer entry points for veltrane. Every target works per interpreter:
# PY selects it (PY=3.7 ... PY=3.13), with its own virtual environment in
# .venv/$(PY) and its own build directory build/$(PY), so targets for
# different interpreters can run at the same time.
#
#   make demo              set everything up and run examples/demo.py
#   make test              build, install and run the test suite
#   make test PY=3.8       the same on another interpreter
#   make test-all          the test suite on every interpreter pyenv has

PY ?= 3.11
# Interpreters that test-all tries; those not installed are skipped.
PYVERS ?= 3.7 3.8 3.9 3.10 3.11 3.12 3.13
# Extra arguments for pytest, e.g. make test PYTEST_ARGS='-k tokens -x'.
PYTEST_ARGS ?=
# pip's verbosity for the build; PIP_FLAGS=-v shows the compiler commands.
PIP_FLAGS ?= -q

VENV := .venv/$(PY)
PYTHON := $(VENV)/bin/python
BUILD_BASE := build/$(PY)
# Pages whose examples `make test` runs as doctests (--doctest-glob in
# pyproject.toml).
DOC_PAGES := README.md docs

SHELL := /bin/bash

.PHONY: help venv install test test-all demo clean distclean

help:
	@sed -n '1,10p' Makefile | sed 's/^# \{0,1\}//'

venv:
	@scripts/venv.sh $(PY)

# Builds in build/$(PY) and installs into .venv/$(PY). setuptools rebuilds
# the module whenever a source or header is newer than the built library;
# the sanitizer and debug switches of setup.py use directories of their own.
install: venv
	VELTRANE_BUILD_BASE=$(BUILD_BASE) $(PYTHON) -m pip install $(PIP_FLAGS) \
		--no-build-isolation --no-deps --force-reinstall .

test: install
	$(PYTHON) -m pytest -q $(PYTEST_ARGS) tests $(DOC_PAGES)

test-all:
	@MAKE="$(MAKE)" scripts/test-matrix.sh $(PYVERS)

demo: install
	$(PYTHON) examples/demo.py

# Benchmarks against benchmarks/baseline.py; BENCH_ARGS=--quick for a smoke run.
BENCH_ARGS ?=
.PHONY: bench
bench: install
	$(PYTHON) benchmarks/run.py --json benchmarks/results-$(PY).json $(BENCH_ARGS)

# ---------------------------------------------------------------------------
# Further targets, each per interpreter like the ones above:
#   bench      benchmarks against benchmarks/baseline.py
#   asan       test suite against a VELTRANE_SANITIZE=1 build
#   valgrind   test suite under valgrind
#   wheels     repaired wheels for every interpreter, each tested installed
#   typecheck  mypy and pyright on the type stubs
#   fuzz       tests/fuzz_veltrane.py for FUZZ_SECONDS
# ---------------------------------------------------------------------------

# Reliability checks (docs/reliability.md). PYTEST_ARGS replaces
# the test selection of asan and valgrind; FUZZ_ENGINE=atheris|hypothesis|
# random picks the fuzzer, FUZZ_ASAN=1 fuzzes the sanitized build.
FUZZ_SECONDS ?= 60
FUZZ_ENGINE ?=
FUZZ_ASAN ?= 0
.PHONY: asan valgrind fuzz
asan: venv
	scripts/asan.sh $(PY) $(PYTEST_ARGS)

valgrind: install
	scripts/valgrind.sh $(PY) $(PYTEST_ARGS)

fuzz: install
	FUZZ_ENGINE=$(FUZZ_ENGINE) FUZZ_ASAN=$(FUZZ_ASAN) scripts/fuzz.sh $(PY) $(FUZZ_SECONDS)

# Release artefacts (scripts/wheels.sh): a manylinux wheel per interpreter
# in wheelhouse/, each installed into a fresh environment and tested there;
# the sdist in dist/, installed alone and tested the same way.
.PHONY: wheels sdist typecheck
wheels:
	scripts/wheels.sh $(PYVERS)

sdist:
	scripts/wheels.sh --sdist $(PY)

# mypy, stubtest and pyright on the stubs as installed from a wheel.
typecheck: venv
	scripts/typecheck.sh $(PY)

clean:
	rm -rf build dist wheelhouse .pytest_cache .hypothesis
	find . -path ./.venv -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
	find . -path ./.venv -prune -o -name '*.egg-info' -type d -prune -exec rm -rf {} +

distclean: clean
	rm -rf .venv
