# Dirvane: `make run` serves var/files on 127.0.0.1:8080, `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# The data directory of `make run`: the served files below it, the database and the preview
# cache beside them, outside what is served.
DATA_DIR ?= var
JOBS ?= $(shell nproc)
# CI builds set WERROR=ON so that a new warning fails the build.
WERROR ?= OFF
# Whether the tree builds the tests and benchmarks; `make run` keeps what the tree has.
TESTS ?= ON
CACHE := $(BUILD_DIR)/CMakeCache.txt

.PHONY: all deps test-deps bench-deps fuzz-deps configure build run test format-check bench fuzz \
	sanitize sanitize-asan sanitize-tsan clean

all: build

deps:
	@DV_QUIET=1 scripts/install-deps.sh build

test-deps: deps
	@scripts/install-deps.sh test

bench-deps: test-deps
	@scripts/install-deps.sh bench

fuzz-deps: test-deps
	@scripts/install-deps.sh fuzz

# Configures again whenever the build type, the warning switch or the tests switch differs from
# the cached one, so `make BUILD_TYPE=Debug` never silently reuses a release tree. TESTS=keep
# takes whatever the tree has (a fresh tree gets no tests). A tree with tests does not configure
# without the test list's packages (GoogleTest, chromium), so those are installed first.
configure: deps
	@tests=$(TESTS); \
	if [ "$$tests" = keep ]; then \
	  tests=$$(sed -n 's/^DIRVANE_TESTS:BOOL=//p' $(CACHE) 2>/dev/null); tests=$${tests:-OFF}; \
	fi; \
	if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(CACHE) 2>/dev/null || \
	    ! grep -qx 'DIRVANE_WERROR:BOOL=$(WERROR)' $(CACHE) 2>/dev/null || \
	    ! grep -qx "DIRVANE_TESTS:BOOL=$$tests" $(CACHE) 2>/dev/null || \
	    [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  if [ "$$tests" = ON ]; then scripts/install-deps.sh test || exit 1; fi; \
	  mkdir -p $(BUILD_DIR); \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DDIRVANE_WERROR=$(WERROR) -DDIRVANE_TESTS=$$tests >$(BUILD_DIR)/configure.log 2>&1 || \
	    { cat $(BUILD_DIR)/configure.log; exit 1; }; \
	fi

build: configure
	ninja -C $(BUILD_DIR) -j $(JOBS)

# Builds the server alone, quietly unless it fails, and serves DATA_DIR. On a new database
# quick setup creates the administrator "admin" with a generated password, printed once as the
# last lines; later runs reuse the database and print nothing secret.
run: TESTS = keep
run: configure
	@echo "Building the server..."
	@ninja -C $(BUILD_DIR) -j $(JOBS) dirvane >$(BUILD_DIR)/run-build.log 2>&1 || \
	  { cat $(BUILD_DIR)/run-build.log; exit 1; }
	@frontend/build.sh
	@scripts/run.sh $(BUILD_DIR)/dirvane $(DATA_DIR)

# The front-end's own checks (types, unit tests), then every registered test. The tests that
# serve the built front-end build it first themselves (the ctest fixture frontend_build).
test: TESTS = ON
test: test-deps build format-check
	frontend/test.sh
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every C++ file that differs from the formatting in .clang-format fails the check.
format-check: test-deps
	@scripts/format-check.sh

# One table of every workload beside its reference (nginx, Caddy, Cloud Commander, the
# command-line tools), each pair measured in the same run: the median of five runs per side, or
# with QUICK=1 one run each on smaller trees, in a few minutes. The table is also written to
# bench/results.md; the target fails when a row misses its target. The single scripts in bench/
# measure one workload each in more detail.
QUICK ?=
# BASELINE=path/to/another/dirvane also measures the hot request paths against that build.
BASELINE ?=
bench: TESTS = ON
bench: bench-deps build
	bench/table.py $(BUILD_DIR) $(if $(filter-out 0,$(QUICK)),--quick) $(if $(BASELINE),--baseline $(BASELINE))

# Every fuzz target built with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer
# on) in build-fuzz, each run for FUZZ_SECONDS from its committed corpus; fails on a finding and
# leaves the input in build-fuzz/fuzz/findings/. FUZZ_TARGETS="paths server" runs only those.
FUZZ_SECONDS ?= 20
fuzz: fuzz-deps
	@mkdir -p build-fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDIRVANE_FUZZ=ON -DDIRVANE_TESTS=OFF >build-fuzz/configure.log 2>&1 || \
	  { cat build-fuzz/configure.log; exit 1; }
	ninja -C build-fuzz -j $(JOBS) fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh build-fuzz

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), then
# under ThreadSanitizer (build-tsan). A report stops the process it came from, so the test
# fails; every report also goes to <build>/reports/, and any file there fails the target, so a
# finding in a server that an end-to-end test starts, or one at its exit, is not lost either.
# The directory is writable by all: some tests run part of their work as nobody. The
# sanitizers slow everything down several times, so a test whose deadlines that slowdown breaks
# gets a second run; a report in either run still fails the target. Allocations record their
# whole stack (fast_unwind_on_malloc=0), through libraries built without frame pointers too, so
# that a leak names the call that made it.
sanitizer_env = \
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:log_path=$(CURDIR)/$(1)/reports/asan \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(1)/reports/ubsan:suppressions=$(CURDIR)/scripts/sanitizers/ubsan.supp \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(CURDIR)/$(1)/reports/tsan:suppressions=$(CURDIR)/scripts/sanitizers/tsan.supp
# Runs ctest in build dir $(1) with the sanitizer options and extra arguments $(2); fails on a
# failed test or on any report left behind.
define sanitized_ctest
	@rm -rf $(1)/reports && mkdir -p -m 1777 $(1)/reports
	@$(call sanitizer_env,$(1)) ctest --test-dir $(1) --output-on-failure -j $(JOBS) \
	  --repeat until-pass:2 $(2); \
	status=$$?; \
	if [ -n "$$(ls -A $(1)/reports)" ]; then \
	  echo "sanitizer reports in $(1)/reports:"; cat $(1)/reports/*; exit 1; \
	fi; \
	exit $$status
endef
# ThreadSanitizer runs everything but what drives libvips' worker pool: libvips hands image
# regions between its workers with GLib's futex-based locks, which ThreadSanitizer cannot see,
# so every resize would be reported as a race inside libvips. Those tests (the image service's,
# the previews', and the browser journeys, whose pages show thumbnails) run under the other
# sanitizers.
TSAN_EXCLUDE ?= ^(ImgTest\.|e2e_test_preview$$|browser_journeys$$)

sanitize: sanitize-asan sanitize-tsan

sanitize-asan: fuzz-deps
	@mkdir -p build-asan
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDIRVANE_SANITIZE=address,undefined -DDIRVANE_WERROR=$(WERROR) >build-asan/configure.log 2>&1 || \
	  { cat build-asan/configure.log; exit 1; }
	ninja -C build-asan -j $(JOBS)
	$(call sanitized_ctest,build-asan,)

sanitize-tsan: fuzz-deps
	@mkdir -p build-tsan
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDIRVANE_SANITIZE=thread -DDIRVANE_WERROR=$(WERROR) >build-tsan/configure.log 2>&1 || \
	  { cat build-tsan/configure.log; exit 1; }
	ninja -C build-tsan -j $(JOBS)
	$(call sanitized_ctest,build-tsan,-E '$(TSAN_EXCLUDE)')

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
