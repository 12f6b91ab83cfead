# Thin wrapper over CMake. `make test` and `make demo` work on a fresh Debian machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
# Seconds per target: `make fuzz` (on JOBS processes each) and the smoke run of `make test`
# (one process each, JOBS targets at a time).
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_TARGETS = arena_dump arena_image mapped_dump mapped_header combined whitelist script_rules exclusion inspect

.PHONY: all deps build php build-asan build-fuzz test test-normal test-asan test-fuzz fuzz demo bench install package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The PHP extension: $(BUILD)/php/modules/zelt.so, built with phpize against the build tree.
php: build
	@JOBS=$(JOBS) scripts/build-php.sh $(BUILD)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The fuzz build: clang, libFuzzer, ASan and UBSan (fuzz/Fuzz.cmake).
build-fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELT_FUZZ=ON -DZELT_FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every target over its seeds, then fuzzed briefly.
test-fuzz: build-fuzz
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

test: test-normal test-asan test-fuzz

# Every target in turn for FUZZ_SECONDS on JOBS processes; the inputs found are kept in
# $(FUZZ_BUILD)/fuzz-corpus/, what fails is saved in fuzz/crashes/<target>/.
fuzz: build-fuzz
	@status=0; for t in $(FUZZ_TARGETS); do \
	  fuzz/run_fuzzer.sh $(FUZZ_BUILD)/fuzz/$${t}_fuzzer $$t $(FUZZ_BUILD)/fuzz-seeds/$$t \
	    $(FUZZ_BUILD)/fuzz-corpus/$$t fuzz/crashes/$$t $(FUZZ_SECONDS) $(JOBS) || status=1; \
	done; \
	for t in $(FUZZ_TARGETS); do \
	  n=$$(ls fuzz/crashes/$$t 2>/dev/null | wc -l); echo "$$t: $$n findings in fuzz/crashes/$$t"; \
	done; exit $$status

# Builds only the two programs the demo runs (not the tests), then runs it.
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target zelt_flow_check zelt_rules
	scripts/demo.sh $(BUILD)

# Every benchmark program, then one table of the figures (product, floor, ratio, target); the
# status is 1 when a figure misses its target (scripts/bench_table.py). The PHP benchmarks load
# the extension that `make php` builds.
bench: php
	@python3 scripts/bench_table.py $(BUILD)

# Installs the library, headers, pkg-config and CMake files, the command and its manual page
# under PREFIX (DESTDIR is honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages libzelt1, libzelt-dev, zelt-tools and php8.2-zelt, in $(BUILD)/packages.
package: php
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/packages
	@ls -1 $(BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
