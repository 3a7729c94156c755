# Two commands do all the set-up on a fresh Debian machine:
#   make run    installs what is missing, builds, starts the application
#   make test   installs what is missing, builds, runs every test
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in `make test` only: a user's newer compiler may warn where this one does not.
# Left unset, a build keeps what its folder was configured with, so `make run` after `make test`
# rebuilds nothing.
WERROR ?=
WERROR_FLAG = $(if $(WERROR),-DKX_WERROR=$(WERROR))

.PHONY: deps web configure build run test check-layers check-tidy test-native test-asan test-web test-fuzz test-windows clean

deps:
	@./scripts/install-deps.sh

web: deps
	@if [ -f web/package.json ]; then cd web && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build; fi

configure: web
	cmake -S . -B $(BUILD) -G Ninja $(WERROR_FLAG) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the window needs: the tools beside it are linked when the build is configured, and the
# test programs wait for `make build` or `make test`.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target korvex
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then echo "no display: starting under xvfb-run"; NO_AT_BRIDGE=1 xvfb-run -a $(BUILD)/bin/korvex; else NO_AT_BRIDGE=1 $(BUILD)/bin/korvex; fi

test: WERROR = ON
test: build
	$(MAKE) --no-print-directory WERROR=$(WERROR) check-layers check-tidy test-native test-asan test-fuzz test-web test-windows

# Includes point down the layers only, and no two modules include each other.
check-layers:
	@./scripts/check-layers.py

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The source files' findings of clang-tidy (.clang-tidy), from the build's compile commands.
check-tidy:
	@./scripts/check-tidy.sh $(BUILD) $(JOBS)

# The core's and the shell's tests once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the window tests that load the page <-> native bridge hardest, against the program so built:
# kxdriver.py collects each run's reports and fails the test that has any.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BUILD_SHELL=ON $(WERROR_FLAG) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target kx_tests kx-invoke kx_shell_tests kx_shell_notifier_tests korvex-test
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L '' -E '^(e2e|wine|shell_gtk)'
	$(SANITIZER_ENV) KX_SANITIZER_REPORTS=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -R '^e2e_bridge$$'

# Each fuzz target for a short fixed time; longer by hand: FUZZ_SECONDS=600 fuzz/run-fuzzers.sh
test-fuzz:
	FUZZ_SECONDS=$${FUZZ_SECONDS:-20} ./fuzz/run-fuzzers.sh

# The platform layer and what stands on it, cross-built with mingw-w64 and run under Wine in a
# private prefix. The program starts taskkill and explorer by their system paths, so the prefix gets
# the tests' stand-ins there: a taskkill that knows /T (Wine's own does not) and an explorer that
# records how it was started (Wine runs its built-in programs of System32 unless told to take the
# file there). The shell-script fake tools of YtDlpVersion cannot run on Windows;
# tests/windows covers it.
WIN_BUILD ?= build-windows
test-windows: deps
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WIN_BUILD) -j $(JOBS)
	@export WINEPREFIX="$(abspath $(WIN_BUILD))/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="taskkill.exe=n"; \
	  [ -d "$$WINEPREFIX/drive_c/windows/system32" ] || { wine wineboot -i >/dev/null 2>&1; wineserver -w; }; \
	  cp $(WIN_BUILD)/wine-tools/taskkill.exe "$$WINEPREFIX/drive_c/windows/system32/taskkill.exe" && \
	  cp $(WIN_BUILD)/bin/explorer.exe "$$WINEPREFIX/drive_c/windows/explorer.exe" && \
	  cd $(WIN_BUILD)/bin && timeout 600 wine ./kx_windows_tests.exe --gtest_filter=-YtDlpVersion.*; \
	  rc=$$?; wineserver -k; exit $$rc

test-web:
	@if [ -f web/package.json ]; then cd web && npm test; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) build-fuzz
