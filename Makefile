# The two set-up commands: `make demo` and `make test`. Each installs what is missing first.
.PHONY: deps demo test test-asan test-tsan bench clean build build-release build-asan build-tsan \
	install package build-fuzz fuzz windows test-windows test-windows-full

# `make install PREFIX=/usr DESTDIR=/tmp/root`: the release build, installed.
PREFIX ?= /usr/local
DESTDIR ?=

JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60

deps:
	@scripts/install-deps

build: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

# Only the fuzz targets and what they link: no tool, no tests.
build-fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# SIMULATE=knobs changes the simulated devices (see README.md, "Simulated devices").
SIMULATE ?=
DEMO_SIMULATE = --simulate$(if $(SIMULATE),=$(SIMULATE))

demo: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  build/bin/arvex-firmware-update $(DEMO_SIMULATE); \
	else \
	  build/bin/arvex-firmware-update $(DEMO_SIMULATE) --console --yes; \
	fi

test: build
	ctest --preset debug

test-asan: build-asan
	ctest --preset asan

test-tsan: build-tsan
	ctest --preset tsan

install: build-release
	DESTDIR="$(DESTDIR)" cmake --install build-release --prefix "$(PREFIX)" --component tool

# The Debian package of the release build, in build-release/package/.
package: build-release
	cd build-release && cpack --config CPackConfig.cmake -B package
	@ls build-release/package/*.deb

# Runs every fuzz target for FUZZ_SECONDS, one after the other (fuzz/run for one target).
fuzz: build-fuzz
	@fuzz/run $(FUZZ_SECONDS)

bench: build-release
	@for b in build-release/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# The Windows build: cross-compiled with mingw-w64 into build-windows/, tested under Wine
# inside a private X server (README.md, "Windows").
windows:
	@scripts/install-deps-windows build-windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The unit and integration tests under Wine; test-windows-full runs every Windows test.
test-windows: windows
	xvfb-run -a scripts/wine-session build-windows ctest --preset windows -L 'unit|integration'

test-windows-full: windows
	xvfb-run -a scripts/wine-session build-windows ctest --preset windows

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-windows
