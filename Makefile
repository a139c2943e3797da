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

.PHONY: all deps test-deps bench-deps configure build run test format-check bench sanitize clean

all: build

deps:
	@DV_QUIET=1 scripts/install-deps.sh build

test-deps: deps
	@scripts/install-deps.sh test

bench-deps: test-deps
	@scripts/install-deps.sh bench

# Configures again whenever the build type, the warning switch or the tests switch differs from
# the cached one, so `make BUILD_TYPE=Debug` never silently reuses a release tree. TESTS=keep
# takes whatever the tree has (a fresh tree gets no tests).
configure: deps
	@tests=$(TESTS); \
	if [ "$$tests" = keep ]; then \
	  tests=$$(sed -n 's/^DIRVANE_TESTS:BOOL=//p' $(CACHE) 2>/dev/null); tests=$${tests:-OFF}; \
	fi; \
	if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(CACHE) 2>/dev/null || \
	    ! grep -qx 'DIRVANE_WERROR:BOOL=$(WERROR)' $(CACHE) 2>/dev/null || \
	    ! grep -qx "DIRVANE_TESTS:BOOL=$$tests" $(CACHE) 2>/dev/null || \
	    [ ! -f $(BUILD_DIR)/build.ninja ]; then \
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

# The front-end's own checks (types, unit tests) come first: the browser journeys among the
# tests need its build.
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
bench: TESTS = ON
bench: bench-deps build
	bench/table.py $(BUILD_DIR) $(if $(filter-out 0,$(QUICK)),--quick)

sanitize: test-deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDIRVANE_SANITIZE=ON
	ninja -C build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan
