# The two set-up commands: `make run` and `make test`. Each installs what is
# missing first, so a fresh Debian/Ubuntu machine needs nothing else.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench demo clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	cd $(BUILD_DIR)/bin && ./orvanta_agent

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole road of a clip without a camera: a sample video replayed through
# the agent to a local upload receiver, whose gallery stays up until Ctrl+C.
demo: build
	bash scripts/demo.sh $(BUILD_DIR)

bench: build
	for b in $(BUILD_DIR)/bench/bench_*; do "$$b"; done

clean:
	rm -rf $(BUILD_DIR)
