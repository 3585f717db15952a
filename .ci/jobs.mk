# Continuous integration's jobs, one target each, run by .ci/run as
#
#   make -f .ci/jobs.mk -j"$(nproc)" -O -k
#
# make's own scheduler: no more jobs at once than -j gives, each job's output
# whole when it ends (-O), every job tried whatever another's result (-k);
# a job waits for the jobs it names as prerequisites, and is not run when one
# of them failed. make starts the jobs in the order in which `all` lists
# them, and a job's prerequisites before it: the list is longest first, so
# that the run ends as early as the slots allow. One job runs by itself the same way: make -f .ci/jobs.mk lint.
#
# Each job's output is also kept in build/logs/NAME.log, and its exit status
# and seconds in build/logs/NAME.result, from which .ci/run prints the
# summary.
#
# The interpreters: the oldest, a middle and the newest of this machine;
# 3.14, 3.15 and 3.14's debug build (-X dev) in the Debian unstable root of
# scripts/debian-root.sh, made on first use (about 1 minute); PyPy 3.9, this
# machine's Debian pypy3 (docs/interpreters.md). Free-threaded 3.13 (3.13t)
# and its ThreadSanitizer build, which the same root builds from Debian's
# sources on first use (scripts/free-threaded.sh; docs/free-threading.md):
# the suite with the GIL off and on, and the thread tests under TSan.
#
# The other processors (docs/building.md#processors): the suite on Debian
# unstable's 3.14 for i386 (natively) and arm64 (under qemu-user-static,
# with the module built by the cross compiler), each root made on first use
# (about 1.5 and 7 minutes), then a short `make float-check` (display_time
# against plain Python on the fixed sets of doubles and COUNT random ones).
# arm64 leaves out the slow tests (the slow marker of pyproject.toml): what
# only repeats this machine's build machinery, which takes most of the
# emulated time and checks nothing that depends on the processor.
#
# The reliability checks on 3.11 (docs/reliability.md), in two lanes whose
# steps must not share a build at once; the build checks (docs/building.md):
# the suite built with clang++ and the module's line coverage (a figure, not
# a gate); the packaging checks: the wheel configuration offline, the sdist
# built, checked, installed alone and tested, and the suite against the
# oldest cryptography that the metadata allows on the oldest interpreter and
# on one of the Debian root's; the stubs as a user's checker sees them; the
# documentation site (make docs, every warning an error); and make lint,
# every formatter, linter and static analysis (CONTRIBUTING.md).
#
# A lane of several steps runs them all, one after the other, and fails if
# any failed. To add a job: a target below, and its name in `all` where its
# duration puts it.

SHELL := /bin/bash
CHECK_PY := 3.11
M := $(MAKE) --no-print-directory
LOGS := build/logs

# The jobs, longest first by their seconds on 2 processors cold (`taskset
# -c 4,5 bash .ci/run` from a fresh clone and an empty root cache, so that
# the roots and both free-threaded interpreters are made, on a machine busy
# with other work), a job counting the longest chain of jobs that wait for
# it; a job that others wait for starts before them. Warm is the next run
# from another fresh clone, the roots in place. The whole run took 2,024 s
# cold and 1,234 s warm.
all: tsan-3.13t      # cold 1191, warm 294
all: arch-arm64      # cold 731, warm 219
all: lint            # cold 322, warm 367
all: test-3.11       # cold 55, warm 43; then checks-valgrind, checks-package and checks-asan
all: test-3.13t      # cold 270, warm 97
all: checks-valgrind # cold 236, warm 269; after test-3.11
all: test-3.14d      # cold 217, warm 285
all: checks-package  # cold 182, warm 262; after test-3.11
all: checks-asan     # cold 169, warm 175; after test-3.11
all: test-3.13       # cold 90, warm 49; then checks-build
all: checks-build    # cold 117, warm 72; after test-3.13
all: arch-i386       # cold 162, warm 46
all: test-pypy3.9    # cold 130, warm 54
all: test-3.7        # cold 55, warm 56
all: test-3.14       # cold 46, warm 41
all: test-3.15       # cold 43, warm 41
all: typecheck       # cold 18, warm 17
all: docs            # cold 11, warm 13
all: artefacts       # warm 1 (cold: not run, as checks-package failed on a test since mended); after checks-package and typecheck
TESTS := test-3.7 test-3.11 test-3.13 test-3.14 test-3.15 test-3.14d test-pypy3.9
.PHONY: all $(TESTS) test-3.13t tsan-3.13t arch-arm64 arch-i386 typecheck checks-asan checks-valgrind checks-build docs checks-package artefacts lint

# A job's recipe: $(job) COMMAND $(end). The output goes to the job's log,
# printed whole when the job ends (under a lock, as make leaves the output
# of a recipe that runs make to that make); the status and seconds go to its
# result file.
job = @mkdir -p $(LOGS); rm -f $(LOGS)/$@.result; start=$$(date +%s); ( set -o pipefail;
end = ) >$(LOGS)/$@.log 2>&1 </dev/null; status=$$?; \
	echo "$$status $$(( $$(date +%s) - start ))" >$(LOGS)/$@.result; \
	{ flock 9; echo "================ $@"; cat $(LOGS)/$@.log; \
	  if (( status )); then echo "================ $@: FAILED, exit $$status"; else echo "================ $@: passed"; fi; \
	  echo; } 9>>$(LOGS)/.print; exit $$status
# lane 'STEP' ...: every step, one after the other; fails if any failed.
lane = lane() { local s=0 step; for step in "$$@"; do echo "---------------- $$step"; \
	bash -c "$$step" || { echo "---------------- FAILED: $$step"; s=1; }; done; return $$s; }; lane

arch-arm64:
	$(job) $(M) test PY=3.14 ARCH=arm64 PYTEST_ARGS='-m "not slow"' && $(M) float-check PY=3.14 ARCH=arm64 COUNT=100000 $(end)
arch-i386:
	$(job) $(M) test PY=3.14 ARCH=i386 && $(M) float-check PY=3.14 ARCH=i386 COUNT=1000000 $(end)
$(TESTS): test-%:
	$(job) $(M) test PY=$* $(end)
test-3.13t:
	$(job) $(lane) '$(M) test PY=3.13t GIL=0' '$(M) test PY=3.13t GIL=1' $(end)
tsan-3.13t:
	$(job) $(lane) '$(M) tsan' 'scripts/debian-root.sh run scripts/tsan.sh --probe 3.13t-tsan' $(end)
typecheck:
	$(job) $(M) typecheck PY=$(CHECK_PY) $(end)
# The checks on 3.11 take the module that test-3.11 installed into
# .venv/3.11; the clang job rebuilds into .venv/3.13, which test-3.13 must
# be done with.
checks-asan: test-3.11
	$(job) $(lane) 'scripts/asan.sh $(CHECK_PY)' 'FUZZ_ASAN=1 scripts/fuzz.sh $(CHECK_PY) 60' \
		'scripts/asan.sh --probe $(CHECK_PY)' '$(M) float-check PY=$(CHECK_PY) COUNT=2000000' $(end)
checks-valgrind: test-3.11
	$(job) $(lane) 'scripts/fuzz.sh $(CHECK_PY) 60' 'scripts/valgrind.sh $(CHECK_PY)' $(end)
checks-build: test-3.13
	$(job) $(lane) '$(M) test PY=3.13 CXX=clang++' '$(M) coverage' $(end)
docs:
	$(job) $(M) docs $(end)
checks-package: test-3.11
	$(job) $(lane) '$(M) config' 'scripts/wheels.sh --sdist $(CHECK_PY)' '$(M) test-oldest PY=3.7' '$(M) test-oldest PY=3.14' $(end)
# The release's artefact checks (tests/programs/artefact_checks.py) on the
# sdist of checks-package and typecheck's wheel.
artefacts: checks-package typecheck
	$(job) scripts/wheels.sh --check dist/veltrane-*.tar.gz build/typecheck-$(CHECK_PY)/dist/veltrane-*.whl $(end)
lint:
	$(job) $(M) lint CI=true $(end)
