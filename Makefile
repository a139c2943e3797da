# Dirvane: `make run` serves on 127.0.0.1:8080 with ./dirvane.db, `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
DB ?= dirvane.db
JOBS ?= $(shell nproc)
# CI builds set WERROR=ON so that a new warning fails the build.
WERROR ?= OFF

.PHONY: all deps test-deps bench-deps configure build run test format-check bench sanitize clean

all: build

deps:
	@scripts/install-deps.sh build

test-deps: deps
	@scripts/install-deps.sh test

bench-deps: deps
	@scripts/install-deps.sh bench

# Configures again whenever the build type or the warning switch differs from the cached one,
# so `make BUILD_TYPE=Debug` never silently reuses a release tree.
configure: deps
	@if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null || \
	    ! grep -qx 'DIRVANE_WERROR:BOOL=$(WERROR)' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null || \
	    [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDIRVANE_WERROR=$(WERROR); \
	fi

build: configure
	ninja -C $(BUILD_DIR) -j $(JOBS)

# On a new database, quick setup creates the administrator "admin" with a generated password,
# printed here once; later runs reuse the database and print nothing secret.
run: build
	@if [ -s "$(DB)" ]; then \
	  exec $(BUILD_DIR)/dirvane --database "$(DB)"; \
	else \
	  password=$$(head -c 18 /dev/urandom | base64 | tr -d '+/='); \
	  hash=$$($(BUILD_DIR)/dirvane hash "$$password") || exit 1; \
	  echo "First administrator: username admin, password $$password (shown once)"; \
	  exec $(BUILD_DIR)/dirvane --database "$(DB)" --username admin --password "$$hash"; \
	fi

test: test-deps build format-check
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Every benchmark, each against its reference tool in the same run; each script prints its
# figures and fails when its target is missed, and the rest still run.
# Every C++ file that differs from the formatting in .clang-format fails the check.
format-check: test-deps
	@scripts/format-check.sh

bench: bench-deps build
	-bench/health.sh $(BUILD_DIR)/dirvane
	-bench/auth.sh $(BUILD_DIR)/dirvane
	-$(BUILD_DIR)/bench/dv_bench_token
	-bench/listing.sh $(BUILD_DIR)/bench/dv_bench_listing
	-bench/download.sh $(BUILD_DIR)/bench/dv_bench_serve_file
	-bench/upload.sh $(BUILD_DIR)/dirvane
	-bench/archive.sh $(BUILD_DIR)/bench/dv_bench_archive /tmp
	-bench/img.sh $(BUILD_DIR)
	-bench/preview.sh $(BUILD_DIR)/dirvane

sanitize: test-deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDIRVANE_SANITIZE=ON
	ninja -C build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan
