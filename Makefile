# Wraps CMake. The two commands a new user needs: `make demo` and `make test`.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
BENCH_DIR ?= build-bench
PACKAGE_DIR ?= build-package
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Every make below this one (CMake's) inherits this: none
# announces the folder it enters, which CMake's makes would do dozens of times.
MAKEFLAGS += --no-print-directory
# A build reports each target as it completes, not each file: a dozen lines
# of progress, with whatever the compiler says (warnings, errors) in between.
# CMAKE_FLAGS=-DCMAKE_RULE_MESSAGES=ON brings the lines per file back.
QUIET = -DCMAKE_RULE_MESSAGES=OFF

.PHONY: all setup build release test test-fresh test-release test-sanitize test-tsan fuzz bench demo install package windows \
    test-windows windows-package lint clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAX_WERROR=ON $(QUIET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

release: setup
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORLAX_TESTS=OFF $(QUIET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole suite again in a Release build, as users get the tool (-O3,
# NDEBUG, no debug information), so that no test depends on the build type:
# the Debian package's own tree (below), so the programs tested are the ones
# `make package` then packs, without a second build.
test-release: setup
	@scripts/setup.sh release
	@$(call package_configure,-DVORLAX_TESTS=ON)
	@cmake --build $(PACKAGE_DIR) -j $(JOBS)
	@ctest --test-dir $(PACKAGE_DIR) --output-on-failure -j $(JOBS)

# The README's two commands, `make demo` and `make test`, on a clean Debian 12
# (scripts/test_fresh.sh): a minimal root from debootstrap, built once a week
# into the cache folder, then a fresh copy of it for each run with git, make
# and a clean clone of HEAD. Needs root, and the Debian mirror.
FRESH_DIR ?= build-fresh
test-fresh:
	@scripts/setup.sh fresh
	@JOBS=$(JOBS) scripts/test_fresh.sh $(FRESH_DIR)

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (leak detection included); any report fails the test that triggered it.
test-sanitize: setup
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVORLAX_WERROR=ON -DVORLAX_SANITIZE=ON $(QUIET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# The code that runs threads under ThreadSanitizer: the CRC's read ring and the
# commands over it (crc), parallel deflate and the packages it writes
# (package), and updates on several ports at once. Any report fails the test.
# The C++ runtime stays shared, as the sanitizer's runtime needs.
TSAN_TESTS = vorlax vorlax-device-emulator vorlax_tests_crc vorlax_tests_package vorlax_tests_serial
test-tsan: setup
	@cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVORLAX_WERROR=ON "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1" \
	    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DVORLAX_STATIC_CXX_RUNTIME=OFF $(QUIET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L 'crc|package'
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -R 'IusSerialPort\.'

# Each libFuzzer target for FUZZ_SECONDS (CI passes a short time).
fuzz:
	@scripts/setup.sh fuzz
	@JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Figures, not pass/fail: CRC micro-benchmarks, then vorlax side by side with
# cksum and zip (needs about 5 GiB free in $$TMPDIR or /tmp, a few minutes).
bench:
	@scripts/setup.sh bench
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVORLAX_BENCH=ON -DVORLAX_TESTS=OFF $(QUIET) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bench/run.sh $(BENCH_DIR)

demo: release
	@scripts/demo.sh $(RELEASE_DIR)

install: release
	@cmake --install $(RELEASE_DIR)

# The Debian package: a Release build for the prefix /usr in a folder of its
# own (so that `make install` keeps /usr/local), compiled with Debian's
# hardening flags (all of them: binding at load costs vorlax no measurable
# start-up time, as libcrypto binds at load already) but without -g, as the
# programs are stripped (a third off the build time), packed by CPack, then
# judged by lintian (an error fails). The tests are built in this tree only
# once `make test-release` asked for them (they install nothing).
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get
package_configure = CXXFLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" LDFLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
    cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORLAX_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr $(1) \
    $(QUIET) $(CMAKE_FLAGS) >/dev/null
package:
	@scripts/setup.sh package
	@$(call package_configure,$$(test -f $(PACKAGE_DIR)/CMakeCache.txt || echo -DVORLAX_TESTS=OFF))
	@cmake --build $(PACKAGE_DIR) -j $(JOBS)
	@rm -f $(PACKAGE_DIR)/vorlax_*.deb
	@cd $(PACKAGE_DIR) && cpack -G DEB >/dev/null
	@lintian --fail-on error --tag-display-limit 0 $(PACKAGE_DIR)/vorlax_*.deb
	@echo "package: $$(ls $(PACKAGE_DIR)/vorlax_*.deb)"

# The Windows program, build-windows/vorlax.exe: cross-compiled with mingw-w64
# and linked static against OpenSSL, libzip and utf8proc, which
# scripts/windows_deps.sh builds from Debian's source tarballs into a prefix in
# the user's cache folder (once; reused while its key holds). A new prefix
# means a fresh configure, so that nothing found in the old one stays cached.
# -O2, as the tested build: at -O3 GCC 12 takes a string concatenation in
# inspect for an overlapping copy (-Wrestrict), and warnings are errors here.
WINDOWS_DIR ?= build-windows
windows_configure = deps=$$(JOBS=$(JOBS) scripts/windows_deps.sh) && \
    fresh=$$(grep -qsx "VORLAX_WINDOWS_DEPS:PATH=$$deps" $(WINDOWS_DIR)/CMakeCache.txt || \
        echo --fresh -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake) && \
    cmake $$fresh -S . -B $(WINDOWS_DIR) -DVORLAX_WINDOWS_DEPS:PATH=$$deps -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DVORLAX_WERROR=ON $(1) $(CMAKE_FLAGS) >/dev/null
windows:
	@scripts/setup.sh windows
	@$(call windows_configure,)
	@cmake --build $(WINDOWS_DIR) -j $(JOBS) --target vorlax
	@echo "windows: $(WINDOWS_DIR)/vorlax.exe"

# The Windows tests under Wine (tests/windows/run.sh): the portable test
# programs built for Windows, the serial update through a COM port mapped to
# the Linux device emulator, and the same commands through vorlax and
# vorlax.exe compared; the Linux build comes first, as they need it. The
# token tests load SoftHSM2 built for Windows (scripts/windows_softhsm2.sh,
# cached beside the libraries).
test-windows: build
	@scripts/setup.sh windows
	@softhsm2=$$(JOBS=$(JOBS) scripts/windows_softhsm2.sh) && \
	    $(call windows_configure,-DVORLAX_TESTS=ON -DVORLAX_WINDOWS_SOFTHSM2=$$softhsm2)
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)
	@JOBS=$(JOBS) tests/windows/run.sh $(WINDOWS_DIR) $(BUILD_DIR)

# The Windows release archive, vorlax-VERSION-windows-x86_64.zip in WINDOWS_DIR:
# vorlax.exe stripped, the manual, and the licences of what it links.
windows-package: windows
	@scripts/windows_package.sh $(WINDOWS_DIR) "$$(JOBS=$(JOBS) scripts/windows_deps.sh)"

# Static analysis: clang-tidy with the checks of .clang-tidy over every source
# in the compile database (library, commands, tools, tests, benchmarks, fuzz
# targets), cppcheck over the tool's own code, and the .clang-format layout of
# every source. Any finding fails. The lint configure only writes the compile
# database and the generated headers; nothing is compiled. A file's clean
# clang-tidy result is kept in the cache folder, keyed by its preprocessed
# source, its flags and the checks (scripts/clang_tidy_cached.py): most
# commits change a few files, and only those are checked again.
LINT_DIR ?= build-lint
LINT_JOBS ?= $(JOBS)
FORMAT_SOURCES = $(wildcard lib/*/*.h lib/*/*.cpp app/*.h app/*.cpp tools/*.h tools/*.cpp tests/*/*.h tests/*/*.cpp \
    bench/*.cpp fuzz/*.cpp)
CPPCHECK_DIRS = lib app tools bench fuzz
lint:
	@scripts/setup.sh lint
	@cmake -S . -B $(LINT_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVORLAX_BENCH=ON -DVORLAX_FUZZ=ON \
	    $(CMAKE_FLAGS) >/dev/null
	@scripts/check_layout.py
	@echo "clang-format: $(words $(FORMAT_SOURCES)) files"
	@clang-format --dry-run --Werror $(FORMAT_SOURCES)
	@echo "cppcheck: $(CPPCHECK_DIRS)"
	@cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ --inline-suppr \
	    --error-exitcode=1 --quiet --suppress=missingIncludeSystem -Ilib -Iapp -Itools -I$(LINT_DIR)/generated \
	    --template='{file}:{line}: {severity} [{id}] {message}' $(CPPCHECK_DIRS)
	@echo "clang-tidy: $$(grep -c '"file":' $(LINT_DIR)/compile_commands.json) files, $(LINT_JOBS) at a time"
	@scripts/clang_tidy_cached.py $(LINT_DIR) $(LINT_JOBS) "$${XDG_CACHE_HOME:-$$HOME/.cache}/vorlax/clang-tidy" \
	    $(LINT_DIR)/clang-tidy.log || \
	    { grep -E -A3 '(warning|error):' $(LINT_DIR)/clang-tidy.log; \
	      echo "clang-tidy: findings above; the whole report is in $(LINT_DIR)/clang-tidy.log"; exit 1; }
	@echo "lint: no findings"

clean:
	@rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR) $(PACKAGE_DIR) $(WINDOWS_DIR) $(LINT_DIR) $(FRESH_DIR)
