# Thin wrapper over CMake. `make test` and `make demo` work on a fresh Debian machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local

.PHONY: all deps build build-asan test test-normal test-asan demo bench install package clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-normal test-asan

demo: build
	@if [ -x $(BUILD)/zelt_flow_check ]; then \
	  scripts/demo.sh $(BUILD); \
	else \
	  echo "make demo: the zelt_flow_check command is not built yet; nothing to show."; \
	  exit 1; \
	fi

bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Installs the library, headers, pkg-config and CMake files, the command and its manual page
# under PREFIX (DESTDIR is honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages libzelt1, libzelt-dev and zelt-tools, in $(BUILD)/packages.
package: build
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/packages
	@ls -1 $(BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
