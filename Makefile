# Developer entry points for veltrane. Every target works per interpreter:
# PY selects it, with its own virtual environment in .venv/$(PY) and its own
# build directory build/$(PY), so targets for different interpreters can run
# at the same time. `make help` lists the targets and settings from the
# `##` comments below: each rule carries its one line of help after `##`.
#
# 3.14 and 3.15, and their debug builds (PY=3.14d, PY=3.15d), run inside a
# Debian unstable root that scripts/debian-root.sh makes on first use
# (docs/interpreters.md): every command of a target is prefixed with
# IN_ROOT when this machine has no such interpreter of its own. ARCH=i386,
# arm64, armhf or s390x runs the target in that processor's unstable root
# the same way, whatever the interpreter.

## PY=3.X            the interpreter (default 3.11; pypy3.9 and pypy3.11 for PyPy; 3.13t free-threaded, 3.13t-tsan with ThreadSanitizer)
PY ?= 3.11
# The interpreters the project supports; a PY or PYVERS outside them is
# refused before anything is made.
SUPPORTED_PYVERS := 3.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15
# Debug builds of the interpreter; never part of the default PYVERS.
DEBUG_PYVERS := 3.14d 3.15d
# PyPy (docs/interpreters.md): pypy3.9 is Debian 12's pypy3, installed on
# first use; never part of the default PYVERS either.
PYPY_PYVERS := pypy3.9 pypy3.11
# Free-threaded CPython (docs/free-threading.md): 3.13t, and 3.13t-tsan, the
# same built with ThreadSanitizer (the module built for it is instrumented
# too). The Debian unstable root builds them from Debian's sources on first
# use (scripts/free-threaded.sh); never part of the default PYVERS.
FT_PYVERS := 3.13t 3.13t-tsan
## PYVERS='3.X ...'  the interpreters of test-all and wheels (default: all supported, or PY when only PY is given)
PYVERS ?= $(SUPPORTED_PYVERS)
## PYTHONS='3.7=PATH pypy3.9=PATH ...'  the interpreter of each version listed (scripts/venv.sh); the others are looked for in pyenv, PATH and the Debian roots
PYTHONS ?=
ifneq ($(strip $(PYTHONS)),)
export VELTRANE_PYTHONS := $(PYTHONS)
endif
## ARCH=arm64        the processor, in a Debian unstable root: i386 (native), arm64, armhf, s390x (qemu); default this machine's
ARCH ?=
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ROOT_ARCH := $(or $(ARCH),$(HOST_ARCH))
## PYTEST_ARGS=...   extra pytest arguments, e.g. PYTEST_ARGS='-k tokens -x'
PYTEST_ARGS ?=
## PIP_FLAGS=-v      pip's verbosity for the build (-v shows the compiler commands)
PIP_FLAGS ?= -q
## BENCH_ARGS=...    arguments of benchmarks/run.py, e.g. BENCH_ARGS=--quick
BENCH_ARGS ?=
## RECORD=1          make bench writes benchmarks/results-PY.json (bench-threads: threads-PY.json), not build/bench/
RECORD ?=
## FUZZ_SECONDS=60   make fuzz's run; FUZZ_ENGINE=atheris|hypothesis|random, FUZZ_ASAN=1 for the sanitized build
FUZZ_SECONDS ?= 60
FUZZ_ENGINE ?=
FUZZ_ASAN ?= 0
## COUNT=1000000     make float-check's random doubles; FLOAT_CHECK_ARGS=... its other options, e.g. '--seed 2 --jobs 2'
COUNT ?= 1000000
FLOAT_CHECK_ARGS ?=
## GIL=0             on a free-threaded PY: PYTHON_GIL of the suite, bench and fuzz (default 0, the GIL kept off; GIL=1 on; GIL= the interpreter decides)
GIL ?= 0
FREE_THREADED := $(filter $(FT_PYVERS),$(PY))
RUN_ENV := $(if $(and $(FREE_THREADED),$(GIL)),env PYTHON_GIL=$(GIL))
## PYTHON_FLAGS=...  options of the interpreter that runs the tests (default -X dev on a debug build)
PYTHON_FLAGS ?= $(if $(filter %d,$(PY)),-X dev)

VENV := .venv/$(PY)
PYTHON := $(VENV)/bin/python
# Each processor builds in a directory of its own.
ARCH_SUFFIX := $(if $(filter-out $(HOST_ARCH),$(ROOT_ARCH)),-$(ROOT_ARCH))
BUILD_BASE := build/$(PY)$(ARCH_SUFFIX)
# Several interpreters: PYVERS, or PY alone when it is given and PYVERS is not.
MATRIX := $(if $(and $(filter file,$(origin PYVERS)),$(filter command line environment,$(origin PY))),$(PY),$(PYVERS))

## CXX=clang++       build with that compiler (Debian's clang), in build/PY-clang++
# It serves as CC too: setuptools before 72 compiles C++ sources with CC.
ifneq ($(filter environment command,$(origin CXX)),)
BUILD_BASE := $(BUILD_BASE)-$(notdir $(CXX))
BUILD_ENV := CC=$(CXX) CXX=$(CXX)
endif

# An emulated processor's module is built by this machine's Debian cross
# compiler (scripts/host-compiler.sh), about 30 s against 3 minutes with the
# root's own compiler under qemu; NATIVE_BUILD=1 builds with the root's.
## NATIVE_BUILD=1     with ARCH=arm64, armhf or s390x: build with the root's own compiler under qemu
EMULATED_ARCHS := arm64 armhf s390x
NATIVE_BUILD ?=
ifneq ($(filter $(ROOT_ARCH),$(EMULATED_ARCHS)),)
  ifneq ($(filter-out 0 no false,$(NATIVE_BUILD)),)
    BUILD_BASE := $(BUILD_BASE)-native
  else ifeq ($(BUILD_ENV),)
    BUILD_ENV := CC="scripts/host-compiler.sh gcc" CXX="scripts/host-compiler.sh g++"
  endif
endif

SHELL := /bin/bash
# The processors this process may run on (its affinity: taskset -c 0,1 gives 2).
NPROC := $(shell nproc 2>/dev/null || echo 1)

# Every goal but these needs a supported interpreter.
NO_PY_GOALS := help clean distclean docs
ifneq ($(filter-out $(NO_PY_GOALS),$(MAKECMDGOALS)),)
  ifneq ($(words $(PY)),1)
    $(error PY='$(PY)' names more than one interpreter; PYVERS takes several)
  endif
  ifeq ($(filter $(PY),$(SUPPORTED_PYVERS) $(DEBUG_PYVERS) $(PYPY_PYVERS) $(FT_PYVERS)),)
    $(error PY=$(PY) is not a supported interpreter; supported: $(SUPPORTED_PYVERS) $(DEBUG_PYVERS) $(PYPY_PYVERS) $(FT_PYVERS))
  endif
  ifneq ($(filter-out $(SUPPORTED_PYVERS) $(DEBUG_PYVERS) $(PYPY_PYVERS) $(FT_PYVERS),$(PYVERS)),)
    $(error PYVERS holds unsupported interpreters ($(filter-out $(SUPPORTED_PYVERS) $(DEBUG_PYVERS) $(PYPY_PYVERS) $(FT_PYVERS),$(PYVERS))); supported: $(SUPPORTED_PYVERS) $(DEBUG_PYVERS) $(PYPY_PYVERS) $(FT_PYVERS))
  endif
endif

IN_ROOT :=
ifndef VELTRANE_IN_ROOT
  ifneq ($(ROOT_ARCH),$(HOST_ARCH))
    ifneq ($(filter-out $(NO_PY_GOALS),$(MAKECMDGOALS)),)
      ifeq ($(shell scripts/debian-root.sh --arch $(ROOT_ARCH) path 2>/dev/null),)
        $(error ARCH=$(ARCH) is not a processor the Debian roots know; known: amd64 i386 arm64 armhf s390x)
      endif
      ifneq ($(shell scripts/debian-root.sh --arch $(ROOT_ARCH) has $(PY) && echo yes),yes)
        $(error the Debian unstable root for ARCH=$(ARCH) has no Python $(PY): use PY=3.14)
      endif
    endif
    IN_ROOT := scripts/debian-root.sh --arch $(ROOT_ARCH) run
  else ifeq ($(shell scripts/debian-root.sh has $(PY) && ! scripts/venv.sh --find $(PY) >/dev/null 2>&1 && echo root),root)
    IN_ROOT := scripts/debian-root.sh run
  else ifeq ($(shell scripts/debian-root.sh --suite trixie has $(PY) && ! scripts/venv.sh --find $(PY) >/dev/null 2>&1 && echo root),root)
    # pypy3.11: Debian 13's pypy3.
    IN_ROOT := scripts/debian-root.sh --suite trixie run
  endif
endif

.PHONY: help venv install test test-all test-oldest demo bench instructions float-check asan valgrind fuzz wheels sdist typecheck docs lint format coverage config clean distclean

help: ## this list
	@echo "Targets (make TARGET [SETTING=value ...]):"
	@awk '/^[A-Za-z0-9_-]+:([^=]|$$)/ { text = "(no help: add a ## comment to its rule)"; \
		if (match($$0, /## /)) text = substr($$0, RSTART + 3); \
		printf "  %-10s %s\n", substr($$0, 1, index($$0, ":") - 1), text }' $(firstword $(MAKEFILE_LIST))
	@echo "Settings:"
	@sed -n 's/^## /  /p' $(firstword $(MAKEFILE_LIST))

# A free-threaded PY is built in the root first, once (later runs find it at
# once).
FT_BUILD := $(if $(and $(FREE_THREADED),$(IN_ROOT)),scripts/debian-root.sh build $(PY) &&)
venv: ## create .venv/PY with the test requirements, or refresh it when they changed
	@$(FT_BUILD) $(IN_ROOT) scripts/venv.sh $(PY)

# Builds in build/$(PY) and installs into .venv/$(PY). setuptools rebuilds
# the module whenever a source or header is newer than the built library;
# the sanitizer and debug switches of setup.py use directories of their own.
install: venv ## build the module in build/PY and install it into .venv/PY
	@$(if $(BUILD_ENV),$(IN_ROOT) sh -c "command -v $(CXX)" >/dev/null || \
		{ echo "make: compiler $(CXX) not found (Debian: apt-get install clang)" >&2; exit 1; })
	$(IN_ROOT) env $(BUILD_ENV) VELTRANE_BUILD_BASE=$(BUILD_BASE) $(PYTHON) -m pip install $(PIP_FLAGS) \
		--no-build-isolation --no-deps --force-reinstall .

# The suite is pyproject.toml's (testpaths, markers): no runner names paths.
test: install ## the test suite and the examples of README.md and docs/ as doctests
	$(IN_ROOT) $(RUN_ENV) $(PYTHON) $(PYTHON_FLAGS) -m pytest -q $(PYTEST_ARGS)

# The oldest releases of the dependencies that the metadata allows
# (scripts/oldest-deps.sh), in an environment of their own.
test-oldest: ## the suite against the oldest cryptography that the package metadata allows, in build/oldest/PY
	$(IN_ROOT) scripts/oldest-deps.sh $(PY) $(PYTEST_ARGS)

# Side by side by make's own scheduler (-j -O -k), one `make test PY=3.X` a
# target, so that 3.14 and 3.15 run in the Debian root like every other
# target; no more at once than nproc gives (JOBS=N sets it). An interpreter
# that is neither on this machine nor in a Debian root is skipped.
## JOBS=N            how many runs test-all starts at once (default: nproc, which honours taskset)
JOBS ?=
test-all: ## make test on every interpreter of PYVERS that is installed, in parallel, with a summary
	@$(MAKE) --no-print-directory -j$(or $(JOBS),$(NPROC)) -O -k $(addprefix test-on-,$(MATRIX)); status=$$?; \
	echo "test-all:"; for v in $(MATRIX); do printf '  %-8s %s\n' "$$v" "$$(cat build/test-all/$$v 2>/dev/null || echo FAILED)"; done; \
	exit $$status

test-on-%:
	@mkdir -p build/test-all; rm -f build/test-all/$*
	@if scripts/venv.sh --find $* >/dev/null 2>&1 || scripts/debian-root.sh has $* || \
		scripts/debian-root.sh --suite trixie has $*; then \
		$(MAKE) --no-print-directory test PY=$* && echo passed >build/test-all/$*; \
	else echo "skipped: Python $* is not installed" | tee build/test-all/$*; fi

# The tool environments of the named jobs: .venv/NAME from
# requirements-NAME.txt (scripts/venv.sh --tools), made with the newest
# interpreter from 3.11 on, except coverage's, which is the suite's on 3.11.
#
# make lint: every hook of .pre-commit-config.yaml on every file, then
# clang-tidy (the checks of .clang-tidy, every finding an error) and cppcheck
# over a compilation database per set of interpreter headers and build switch
# (scripts/compile-commands.py says which), each database a target of its
# own, so that make runs them side by side: as many at once as the
# processors this process may use, or as the calling make's -j gives. As
# root, the Debian unstable root is made or brought up to date first, for
# its 3.14 and 3.15 headers; CI=true fails when a set of headers is missing.
# clang-tidy, cppcheck and pypy3-dev (PyPy 3.9's headers) are Debian's
# (.ci/run installs them).
PRE_COMMIT := .venv/lint/bin/pre-commit run --all-files --show-diff-on-failure
LINT_DIR := build/lint
CPPCHECK_FLAGS := --quiet --enable=warning,performance,portability --library=python --inline-suppr \
	--error-exitcode=1 --max-configs=1 --suppress=toomanyconfigs --suppress=missingIncludeSystem \
	--std=c11 --std=c++17 --include=$(LINT_DIR)/predefined.h \
	'--template={file}:{line}:{column}: {severity}: {message} [cppcheck-{id}]'
lint: ## ruff, ruff format, shellcheck, clang-format and the hygiene hooks (pre-commit), then clang-tidy and cppcheck against every interpreter's headers and build switch
	@scripts/venv.sh --tools lint
	@$(if $(filter 0,$(shell id -u)),scripts/debian-root.sh setup >/dev/null || echo "make: the Debian unstable root could not be made" >&2)
	@status=0; $(PRE_COMMIT) || status=1; \
	.venv/lint/bin/python scripts/compile-commands.py $(if $(filter-out 0 no false,$(CI)),--strict) $(LINT_DIR) || status=1; \
	$(MAKE) --no-print-directory $(if $(findstring jobserver,$(MAKEFLAGS)),,-j$(NPROC)) -O -k \
		$$(sed 's|^|clang-tidy/|' $(LINT_DIR)/clang-tidy.list) $$(sed 's|^|cppcheck/|' $(LINT_DIR)/cppcheck.list) || status=1; \
	if (( status )); then echo "make: lint FAILED (the hooks that rewrite files have rewritten them: see git diff)"; exit 1; fi; \
	echo "make: lint passed: $$(wc -l <$(LINT_DIR)/clang-tidy.list) databases under clang-tidy, $$(wc -l <$(LINT_DIR)/cppcheck.list) under cppcheck"

# run-clang-tidy colours its output and prints each command it runs: on a
# finding, the findings alone, without colour.
clang-tidy/%:
	@out=$$(run-clang-tidy -quiet -j 1 -p $(LINT_DIR)/$* 2>&1) || { sed 's/\x1b\[[0-9;]*m//g' <<<"$$out" | \
		grep -vE '^clang-tidy|warnings? (generated|treated as errors)|^Suppressed|^Use -header-filter'; \
		echo "make: clang-tidy: findings in $*"; exit 1; }

cppcheck/%:
	@cppcheck $(CPPCHECK_FLAGS) --project=$(LINT_DIR)/$*/compile_commands.json || { echo "make: cppcheck: findings in $*"; exit 1; }

# The hooks that rewrite files, each once; what is left after them is not
# the formatters' to fix.
FORMAT_HOOKS := ruff-format clang-format trailing-whitespace end-of-file
format: ## rewrite what the formatters own: ruff format, clang-format, trailing whitespace, final newlines
	@scripts/venv.sh --tools lint
	@for hook in $(FORMAT_HOOKS); do $(PRE_COMMIT) $$hook >/dev/null || true; done
	@$(PRE_COMMIT) ruff-format && $(PRE_COMMIT) clang-format

# setup.py appends -cov to the build directory of a coverage build; the
# counts of an earlier run would add up with this one's.
COVERAGE_PY := 3.11
coverage: ## line coverage of the C++ sources under the suite (gcovr over a gcov build on 3.11), printed
	@scripts/venv.sh --tools coverage $(COVERAGE_PY)
	rm -rf build/coverage-cov
	VELTRANE_COVERAGE=1 CC=gcc CXX=g++ VELTRANE_BUILD_BASE=build/coverage .venv/coverage/bin/python -m pip install \
		$(PIP_FLAGS) --no-build-isolation --no-deps --force-reinstall .
	.venv/coverage/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)
	.venv/coverage/bin/gcovr --root . --filter src/ --object-directory build/coverage-cov --txt --print-summary

config: ## offline checks of the wheel configuration: cibuildwheel's builds, workflow schema, validate-pyproject
	@scripts/venv.sh --tools config
	.venv/config/bin/python scripts/wheel-config.py

demo: install ## run examples/demo.py
	$(IN_ROOT) $(PYTHON) examples/demo.py

# Scratch results stay out of the tracked tree; RECORD=1 writes the ones
# that docs/benchmarks.md quotes.
BENCH_DIR := $(if $(filter-out 0 no false,$(RECORD)),benchmarks,build/bench)
# The records name the commit measured, which a Debian root's interpreter
# cannot always ask git for.
BENCH_ENV = env VELTRANE_BENCH_COMMIT=$(shell git rev-parse HEAD 2>/dev/null)
bench: install ## benchmarks against benchmarks/baseline.py (docs/benchmarks.md)
	@mkdir -p $(BENCH_DIR)
	$(IN_ROOT) $(RUN_ENV) $(BENCH_ENV) $(PYTHON) benchmarks/run.py --json $(BENCH_DIR)/results-$(PY)$(ARCH_SUFFIX).json $(BENCH_ARGS)
	$(if $(FREE_THREADED),$(IN_ROOT) $(RUN_ENV) $(BENCH_ENV) $(PYTHON) benchmarks/threads.py --json $(BENCH_DIR)/threads-$(PY).json $(THREADS_BENCH_ARGS))

## THREADS_BENCH_ARGS=...  arguments of benchmarks/threads.py (make bench and bench-threads on a free-threaded PY), e.g. --quick
THREADS_BENCH_ARGS ?=
.PHONY: bench-threads
bench-threads: install ## on a free-threaded PY: calls per second with 1, 2, 4, 8 threads (more on more processors) against the call floor and plain Python (benchmarks/threads.py)
	@$(if $(FREE_THREADED),mkdir -p $(BENCH_DIR),echo "make: bench-threads needs a free-threaded PY ($(FT_PYVERS))" >&2; exit 2)
	$(IN_ROOT) $(RUN_ENV) $(BENCH_ENV) $(PYTHON) benchmarks/threads.py --json $(BENCH_DIR)/threads-$(PY).json $(THREADS_BENCH_ARGS)

# Needs valgrind (Debian: apt-get install valgrind).
instructions: install ## instructions per call of display_time against its call floor, under callgrind (docs/benchmarks.md)
	$(IN_ROOT) $(PYTHON) benchmarks/instructions.py $(BENCH_ARGS)

# display_time's float text and arithmetic against plain Python, over
# millions of doubles (tests/programs/float_check.py); ARCH= runs it on another
# processor.
float-check: install ## display_time of every kind of double against plain Python, COUNT random ones (docs/reliability.md)
	$(IN_ROOT) $(PYTHON) $(PYTHON_FLAGS) tests/programs/float_check.py --count $(COUNT) $(FLOAT_CHECK_ARGS)

# Reliability checks (docs/reliability.md). PYTEST_ARGS replaces the test
# selection of asan and valgrind.
asan: venv ## the test suite against a build with AddressSanitizer and UBSan
	$(IN_ROOT) scripts/asan.sh $(PY) $(PYTEST_ARGS)

valgrind: install ## the test suite under valgrind memcheck
	$(IN_ROOT) scripts/valgrind.sh $(PY) $(PYTEST_ARGS)

fuzz: install ## fuzz the four functions for FUZZ_SECONDS
	FUZZ_ENGINE=$(FUZZ_ENGINE) FUZZ_ASAN=$(FUZZ_ASAN) $(IN_ROOT) $(RUN_ENV) scripts/fuzz.sh $(PY) $(FUZZ_SECONDS)

# Thread tests under ThreadSanitizer (scripts/tsan.sh): the free-threaded
# interpreter built with it (3.13t-tsan), the module built by that
# interpreter and so instrumented too, CPython's own suppressions
# (Tools/tsan/suppressions_free_threading.txt of its source), the GIL off.
# Fails on any report with a frame in the module.
## TSAN_TESTS=...    what make tsan runs (default tests/test_threads.py; PYTEST_ARGS replaces it)
TSAN_TESTS ?= tests/test_threads.py
TSAN_PY := 3.13t-tsan
TSAN_IN_ROOT := $(if $(VELTRANE_IN_ROOT),,$(if $(shell scripts/venv.sh --find $(TSAN_PY) 2>/dev/null),,scripts/debian-root.sh run))
.PHONY: tsan
tsan: ## thread tests under ThreadSanitizer, interpreter (3.13t-tsan) and module both instrumented (docs/free-threading.md)
	$(MAKE) --no-print-directory install PY=$(TSAN_PY)
	$(TSAN_IN_ROOT) env PYTHON_GIL=$(or $(GIL),0) scripts/tsan.sh $(TSAN_PY) $(or $(PYTEST_ARGS),$(TSAN_TESTS))

# Release artefacts (scripts/wheels.sh, docs/wheels.md).
wheels: ## a tested manylinux wheel per interpreter of PYVERS (or PY), into wheelhouse/ (ARCH=arm64: the aarch64 wheel)
	VELTRANE_WHEEL_ARCH=$(ARCH) scripts/wheels.sh $(MATRIX)

sdist: ## the sdist in dist/, installed alone and tested on PY
	scripts/wheels.sh --sdist $(PY)

# The release (docs/releasing.md). First scripts/release.py refuses a
# version that CHANGELOG.md's newest heading does not state, a heading not
# dated today (UTC), a tree that differs from its commit (a changed tracked
# file, an untracked file, an ignored one under src/ or veltrane-stubs/), a
# tag v<version> on another commit or a lightweight one on this commit, and
# a release with no reporting address in SECURITY.md or no [project.urls]
# in pyproject.toml. Then scripts/wheels.sh --release: the sdist, built from
# the commit's files (git archive), and the wheels of every interpreter of
# RELEASE_PYVERS on this processor, and here on aarch64 of each that the
# arm64 root provides, every file normalised so that another build of the
# commit gives the same bytes; each artefact checked
# (tests/programs/artefact_checks.py), then all of them served from a local
# index and installed by name into a fresh environment of every
# interpreter, where the suite runs; dist/SHA256SUMS when all passed. At
# the end of a passing run it tags the commit v<version>.
# VELTRANE_REHEARSAL=1, on the command line, is the rehearsal: only the
# version and the changelog are compared, which holds on any day and in
# any tree, and nothing is tagged; the workflow's linux jobs run that, with
# RELEASE_ARGS='--no-roots' (and --no-sdist on aarch64). Nothing else
# (CI=true, say, which every hosted runner sets) makes a rehearsal. About 4
# minutes from a fresh clone on 15 cores with the Debian roots in place,
# most of it the arm64 suite under qemu; 9 minutes on 2.
.PHONY: release reproduce
## RELEASE_PYVERS='...'  make release's interpreters (default: every supported CPython and both PyPys)
RELEASE_PYVERS ?= $(SUPPORTED_PYVERS) $(PYPY_PYVERS)
## RELEASE_ARGS=...  options of make release's scripts/wheels.sh --release: --no-sdist, --no-roots
RELEASE_ARGS ?=
## VELTRANE_REHEARSAL=1  make release as a rehearsal, on any day and tree: no date, tree, tag or reporting-address check, no tag
VELTRANE_REHEARSAL ?=
comma := ,
REHEARSAL := $(filter 1,$(VELTRANE_REHEARSAL))
# Asked for on the command line alone, and as 1 alone: a value inherited
# from the environment, or another one, stops make release before anything.
REHEARSAL_ERROR := $(strip \
	$(if $(filter-out 1,$(VELTRANE_REHEARSAL)),VELTRANE_REHEARSAL is 1 or not given$(comma) not '$(VELTRANE_REHEARSAL)') \
	$(if $(and $(VELTRANE_REHEARSAL),$(filter-out command line,$(origin VELTRANE_REHEARSAL))),VELTRANE_REHEARSAL comes from the $(origin VELTRANE_REHEARSAL); make release takes it on the command line alone))
release: ## the release: every artefact into dist/, each checked, installed by name from a local index and tested, dist/SHA256SUMS, then the tag (docs/releasing.md)
	$(if $(REHEARSAL_ERROR),@echo "make: $(REHEARSAL_ERROR)" >&2; exit 2)
	python3 scripts/release.py preflight $(if $(REHEARSAL),--rehearsal)
	scripts/wheels.sh --release $(RELEASE_ARGS) $(RELEASE_PYVERS)
	$(if $(REHEARSAL),@echo "make: a rehearsal (VELTRANE_REHEARSAL=1): no tag",python3 scripts/release.py tag)

# The release's files built again from the same commit, build only (no
# checks, installs or suites), into build/reproduce/, and compared byte for
# byte with dist/ of an earlier make release or make reproduce: names the
# first difference of each file that differs. Not part of CI.
## REPRODUCE_DIR=DIR  where make reproduce builds (default build/reproduce); the other run's files are in dist/
REPRODUCE_DIR ?= build/reproduce
reproduce: ## the release's files built again from the commit (build only) and compared byte for byte with dist/, naming the first difference (docs/releasing.md)
	@test -f dist/SHA256SUMS || { echo "make: no dist/SHA256SUMS: run make release (or make reproduce REPRODUCE_DIR=dist) first" >&2; exit 2; }
	scripts/wheels.sh --release --build-only --out $(REPRODUCE_DIR) $(RELEASE_ARGS) $(RELEASE_PYVERS)
	python3 scripts/release.py compare dist $(REPRODUCE_DIR)

typecheck: venv ## mypy --strict, stubtest and pyright on the stubs as installed from a wheel
	$(IN_ROOT) scripts/typecheck.sh $(PY)

# The documentation site (CONTRIBUTING.md): Sphinx, MyST and furo at
# the versions of docs/requirements.txt, in .venv/docs, made with the newest
# interpreter of this machine from 3.13 on (Sphinx 9.2 needs 3.13) and made
# anew when the requirements change. The build reads only docs/, the files
# its pages include and the benchmark records that docs/charts.py draws its
# charts from; it fetches nothing and imports no module.
DOCS_VENV := .venv/docs
DOCS_STAMP := $(DOCS_VENV)/.requirements
$(DOCS_STAMP): docs/requirements.txt
	@py=$$(for v in 3.15 3.14 3.13; do scripts/venv.sh --find $$v 2>/dev/null && break; done); \
	if [ -z "$$py" ]; then echo "make: the docs need Python 3.13 or newer on this machine; none is installed" >&2; exit 1; fi; \
	rm -rf $(DOCS_VENV) && $$py -m venv $(DOCS_VENV) && \
	$(DOCS_VENV)/bin/python -m pip install -q --upgrade pip && \
	$(DOCS_VENV)/bin/python -m pip install -q -r docs/requirements.txt && \
	cp docs/requirements.txt $@

docs: $(DOCS_STAMP) ## the documentation site from docs/, into build/docs/html; any warning or broken reference fails it
	rm -rf build/docs
	$(DOCS_VENV)/bin/sphinx-build -q -W -n --keep-going -b html docs build/docs/html
	@echo "make: the site is in build/docs/html (index.html)"

clean: ## remove build directories and caches
	rm -rf build dist wheelhouse .pytest_cache .hypothesis
	find . -path ./.venv -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
	find . -path ./.venv -prune -o -name '*.egg-info' -type d -prune -exec rm -rf {} +

distclean: clean ## clean, and remove the virtual environments in .venv
	rm -rf .venv
