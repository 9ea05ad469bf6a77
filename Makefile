# The two commands of the README: `make run` and `make test`. Both install
# what a fresh Debian 12 machine lacks (tools/bootstrap.sh), then build.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
PORT       ?= 8005
JOBS       ?= $(shell nproc)

# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR    := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR  := 1

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(EXTRA_CMAKE_FLAGS)

.PHONY: all setup configure build frontend run test test-backend test-frontend test-e2e format bench bench-build fuzz clean

all: build

setup:
	@tools/bootstrap.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# The desktop program embeds the built UI, so the UI is built first. Its type
# check keeps one core busy for over a minute on its own (half the machine on
# two cores), so it runs beside the C++ build instead of before it; a failed
# check still fails the build, and passes again only once it is mended.
build: configure
	@tools/build_frontend.sh unchecked
	@tools/check_frontend_types.sh $(BUILD)/frontend-types.stamp & check=$$!; \
	  cmake --build $(BUILD) -j $(JOBS); built=$$?; \
	  wait $$check; checked=$$?; \
	  if [ $$checked -ne 0 ]; then echo "build: the UI's type check failed (see above)" >&2; fi; \
	  [ $$built -eq 0 ] && [ $$checked -eq 0 ]

frontend: setup
	@tools/build_frontend.sh

# With a display, the desktop program (which starts the backend on the first
# free port from 8005); without one, the backend alone on PORT, which prints
# the address to open with its API token.
run: build
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ] && [ -x $(BUILD)/bin/vellumor ]; then \
	  $(BUILD)/bin/vellumor; \
	else \
	  $(BUILD)/bin/vellumor-backend $(PORT); \
	fi

test: build
	@tools/run_tests.sh $(BUILD) $(TEST_JOBS)

# The suites spend most of their time waiting on the programs, sockets and
# files they drive, not on the CPU: twice as many at once as there are cores
# keeps the cores busy (two cores: 7 minutes instead of over 11).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

test-backend:
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

test-frontend:
	@tools/test_frontend.sh

test-e2e:
	@VELLUMOR_BACKEND_BIN=$(BUILD)/bin/vellumor-backend tools/test_e2e.sh

# Lays out every C++ and UI file as the formatters would; `make test` fails
# while one is left as they would not.
format: setup
	@tools/format.sh

bench: bench-build
	@tools/run_bench.sh $(BUILD)-bench

# The benchmarks' build alone: Release at -O3, where GCC warns of what -Og
# does not see. CI (.ci/run) builds it after `make test`, so a warning there
# stops CI the day it appears; `make test` itself stays one build.
bench-build: setup
	@cmake -S . -B $(BUILD)-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELLUMOR_BUILD_BENCH=ON -DVELLUMOR_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)

# Bounded fuzzing (clang + libFuzzer) of the tolerant JSON repairer and of
# request validation, each for FUZZ_SECONDS; not part of `make test`.
fuzz: setup
	@tools/fuzz_json_repair.sh $(or $(FUZZ_SECONDS),60)
	@tools/fuzz_request_validation.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD) $(BUILD)-bench
