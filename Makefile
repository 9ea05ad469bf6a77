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

.PHONY: all setup configure build frontend run test test-backend test-frontend bench clean

all: build

setup:
	@tools/bootstrap.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

frontend: setup
	@tools/build_frontend.sh

run: build frontend
	$(BUILD)/bin/vellumor-backend $(PORT)

test: build frontend
	@$(MAKE) --no-print-directory test-backend test-frontend

test-backend:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-frontend:
	@tools/test_frontend.sh

bench: setup
	@cmake -S . -B $(BUILD)-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELLUMOR_BUILD_BENCH=ON -DVELLUMOR_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@tools/run_bench.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench
