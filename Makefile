# The two set-up commands: `make run` and `make test`. Each installs what is
# missing first, so a fresh Debian/Ubuntu machine needs nothing else.
# `make test-windows` cross-builds the Windows programs with mingw-w64 (their
# libraries built once from Debian's sources into ~/.cache/orvanta) and runs
# their tests under wine; `make windows-package` packs them as a zip.
BUILD_DIR ?= build
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: deps configure build run install test windows-build test-windows windows-package bench demo clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tray starts the agent that sits beside it.
run: build
	cd $(BUILD_DIR)/bin && ./orvanta_tray

# Starts the tray at login: an autostart entry for the tray in $(BUILD_DIR)/bin.
AUTOSTART_DIR ?= $(or $(XDG_CONFIG_HOME),$(HOME)/.config)/autostart
install: build
	mkdir -p "$(AUTOSTART_DIR)"
	sed 's|@ORVANTA_TRAY@|$(abspath $(BUILD_DIR))/bin/orvanta_tray|' orvanta_tray/orvanta-tray.desktop \
		> "$(AUTOSTART_DIR)/orvanta-tray.desktop"

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

windows-build: deps
	deps_prefix="$$(JOBS=$(JOBS) bash scripts/build-windows-deps.sh | tail -n 1)" && \
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DORVANTA_WINDOWS_DEPS="$$deps_prefix"
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The road's test posts to the upload receiver of the Linux build (`make test`).
test-windows: windows-build
	bash scripts/run-windows-tests.sh $(WINDOWS_BUILD_DIR) $(JOBS) $(BUILD_DIR)

windows-package: windows-build
	bash scripts/windows-package.sh $(WINDOWS_BUILD_DIR)

# The whole road of a clip without a camera: a sample video replayed through
# the agent to a local upload receiver, whose gallery stays up until Ctrl+C.
demo: build
	bash scripts/demo.sh $(BUILD_DIR)

bench: build
	for b in $(BUILD_DIR)/bench/bench_*; do "$$b"; done

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR)
