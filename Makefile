# Entry points for a newcomer. Every target installs what it needs first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
DB ?= qav.db
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build build-shell build-bench test run bench asan fuzz fuzz-check clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

# The library, the shell and the tests (the benchmarks only with "make bench").
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-shell: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qav_shell

build-bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
ifneq ($(CI),)
	$(MAKE) fuzz-check
endif

run: build-shell
	$(BUILD_DIR)/tools/qav database open $(DB) --create-if-missing

bench: build-bench
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DQAV_SANITIZE=ON -DQAV_BUILD_BENCH=OFF"

# The libFuzzer targets (build-fuzz/fuzz/fuzz_*), built with clang and
# AddressSanitizer over an instrumented build of the whole library, for
# fuzzing. -O1 with line tables only: fast enough to fuzz, symbolized
# reports, and a cheaper compile than -O2 -g.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
	  -DQAV_FUZZ=ON -DQAV_BUILD_TESTS=OFF -DQAV_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

# What CI builds: the fuzz targets alone, with clang, linked against the
# library of $(BUILD_DIR), so that they keep compiling and linking without a
# second, instrumented build of the whole library. Not for fuzzing: use
# "make fuzz" for that.
fuzz-check: build
	cmake -S . -B build-fuzz-check -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
	  -DQAV_FUZZ=ON -DQAV_FUZZ_AGAINST=$(abspath $(BUILD_DIR))/src/libqav.so.0
	cmake --build build-fuzz-check -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz build-fuzz-check
