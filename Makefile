# The two set-up commands: `make run` and `make test`. Each installs what is
# missing first, so a fresh Debian/Ubuntu machine needs nothing else: `make run`
# only what building and running the programs and the upload receiver needs,
# `make test` the rest.
# `make test-windows` cross-builds the Windows programs with mingw-w64 (their
# libraries built once from Debian's sources into ~/.cache/orvanta) and runs
# their tests under wine; `make windows-package` packs them as a zip and as an
# installer (NSIS's makensis).
# The gates .ci/run runs, with WERROR=ON for each build, can each be run by
# itself: `make test`, `make test-asan`, `make test-tsan`,
# `make fuzz FUZZ_SECONDS=30`, `make test-windows`; the layout check is
# scripts/check-format.sh. docs/dev/gates.md tells what each costs.
BUILD_DIR ?= build
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# WERROR=ON makes warnings errors in every build configured here (the
# ORVANTA_WERROR option); WERROR=OFF turns that off again in a build folder.
WERROR ?=
WERROR_FLAG = $(if $(WERROR),-DORVANTA_WERROR=$(WERROR))
# BENCH=OFF leaves the benchmarks out of the build `make test` makes (CI runs
# none of them).
BENCH ?= ON
# More arguments for ctest in the test targets, for example CTEST_ARGS="-L unit"
# for the fast tests alone, or CTEST_ARGS="-LE e2e" without the whole road.
CTEST_ARGS ?=

.PHONY: deps deps-run configure build configure-programs programs run install uninstall test test-asan test-tsan \
  windows-build test-windows windows-package bench fuzz demo clean

USER_PROGRAMS = orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay
# The upload receiver is built beside them, since "First run" and the demo
# start it from build/bin/; it is not installed.
RUN_PROGRAMS = $(USER_PROGRAMS) orvanta_upload_receiver
DEMO_PROGRAMS = orvanta_replay orvanta_upload_receiver

deps-run:
	bash scripts/install-deps.sh run

deps:
	bash scripts/install-deps.sh all

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=ON -DORVANTA_BENCH=$(BENCH) \
	  -DORVANTA_TOOLS=ON $(WERROR_FLAG) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# A build folder for the programs a user runs. One that `make test` configured
# keeps its settings; a new one is configured without tests and benchmarks; one
# configured without the upload receiver (by an older `make run`) gets it.
configure-programs: deps-run
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF \
	    -DORVANTA_TOOLS=ON $(CMAKE_FLAGS); \
	elif grep -qx 'ORVANTA_TOOLS:BOOL=OFF' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD_DIR) -DORVANTA_TOOLS=ON; \
	fi

# The agent, the tray, the tools beside them and the upload receiver.
programs: configure-programs
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_PROGRAMS)

# The tray starts the agent that sits beside it; Ctrl+C ends the tray as its
# "Exit Orvanta" does, which stops the agent too.
run: programs
	cd $(BUILD_DIR)/bin && ./orvanta_tray

# The programs in a folder of their own (where their settings, clips and log
# then live too), a menu entry for the tray, the tray started at login from
# there and, on a desktop, right away.
PREFIX ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/orvanta
AUTOSTART_DIR ?= $(or $(XDG_CONFIG_HOME),$(HOME)/.config)/autostart
APPLICATIONS_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications
install: programs
	bash scripts/install.sh install $(BUILD_DIR)/bin "$(PREFIX)" "$(AUTOSTART_DIR)" "$(APPLICATIONS_DIR)"

# Keeps settings, clips and log unless PURGE=1; even then only Orvanta's own
# files go, and the folder only when nothing else is in it.
PURGE ?= 0
uninstall:
	bash scripts/install.sh uninstall "$(PREFIX)" "$(AUTOSTART_DIR)" "$(APPLICATIONS_DIR)" $(PURGE)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -j $(JOBS) $(CTEST_ARGS)

# The suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# folder of its own, without the benchmarks; any report fails its test. At
# -O1, as AddressSanitizer's guide suggests, with line tables only: reports
# still name file and line, and the build takes about half the time of -O2 -g.
ASAN_BUILD_DIR ?= build-asan
test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DORVANTA_TESTS=ON -DORVANTA_BENCH=OFF \
	  -DORVANTA_TOOLS=ON -DORVANTA_SANITIZE=address $(WERROR_FLAG) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure --timeout 600 -j $(JOBS) \
	  $(CTEST_ARGS)

# The threaded code's tests (the tsan label: the upload queue and worker, the
# health, the status file's writer, the task) built with ThreadSanitizer in a
# folder of its own; the build makes only those test programs, and any report
# fails its test. At -O1 with line tables, as the sanitizer build above.
TSAN_BUILD_DIR ?= build-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DORVANTA_TESTS=ON -DORVANTA_BENCH=OFF \
	  -DORVANTA_TOOLS=OFF -DORVANTA_SANITIZE=thread $(WERROR_FLAG) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target orvanta_tsan_tests
	ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure --timeout 600 -j $(JOBS) -L tsan $(CTEST_ARGS)

# The programs' icon is drawn at build time by the build machine's own
# orvanta_icon_writer, built first in $(BUILD_DIR).
windows-build: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then $(MAKE) configure; fi
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvanta_icon_writer
	deps_prefix="$$(JOBS=$(JOBS) bash scripts/build-windows-deps.sh)" && \
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DORVANTA_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DORVANTA_WINDOWS_DEPS="$$deps_prefix" \
	  -DORVANTA_HOST_ICON_WRITER="$(abspath $(BUILD_DIR))/icon/orvanta_icon_writer" \
	  -DORVANTA_HOST_RECEIVER="$(abspath $(BUILD_DIR))/bin/orvanta_upload_receiver" $(WERROR_FLAG)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The road's test posts to the upload receiver of the Linux build (`make test`).
test-windows: windows-build
	bash scripts/run-windows-tests.sh $(WINDOWS_BUILD_DIR) $(JOBS)

# build-windows/orvanta-windows-x64.zip and build-windows/OrvantaSetup-{version}.exe.
windows-package: windows-build
	bash scripts/windows-package.sh $(WINDOWS_BUILD_DIR)

# The whole road of a clip without a camera: a sample video replayed through
# the agent to a local upload receiver, whose gallery stays up until Ctrl+C.
# It needs what `make run` needs (ffmpeg among it) and only the two programs.
demo: configure-programs
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_PROGRAMS)
	bash scripts/demo.sh $(BUILD_DIR)

bench: build
	for b in $(BUILD_DIR)/bench/bench_*; do "$$b"; done

# The settings loader under libFuzzer for FUZZ_SECONDS, built with clang and
# AddressSanitizer in a folder of its own. Findings land in $(FUZZ_BUILD_DIR);
# the seeds in fuzz/corpus are only read.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANTA_FULL=OFF -DORVANTA_TOOLS=OFF -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF -DORVANTA_FUZZ=ON \
	  -DORVANTA_SANITIZE=address $(WERROR_FLAG)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_settings
	mkdir -p $(FUZZ_BUILD_DIR)/corpus/settings
	cd $(FUZZ_BUILD_DIR) && fuzz/fuzz_settings -max_total_time=$(FUZZ_SECONDS) -max_len=70000 -timeout=10 \
	  -rss_limit_mb=2048 corpus/settings $(CURDIR)/fuzz/corpus/settings

# Stops when a build folder holds clips that were not sent, unless FORCE=1, and
# while Orvanta runs from one.
FORCE ?= 0
clean:
	bash scripts/clean.sh $(FORCE) "$(BUILD_DIR)" "$(WINDOWS_BUILD_DIR)" "$(FUZZ_BUILD_DIR)" "$(ASAN_BUILD_DIR)" \
	  "$(TSAN_BUILD_DIR)"
