# Wraps CMake. The two commands a new user needs: `make demo` and `make test`.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup build release test test-sanitize fuzz bench demo install cross-check lint clean

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

release: setup
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORLAX_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
# (leak detection included); any report fails the test that triggered it.
test-sanitize: setup
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVORLAX_WERROR=ON -DVORLAX_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS (CI passes a short time).
fuzz:
	@scripts/setup.sh fuzz
	@scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Figures, not pass/fail: CRC micro-benchmarks, then vorlax side by side with
# cksum and zip (needs about 5 GiB free in $$TMPDIR or /tmp, a few minutes).
bench:
	@scripts/setup.sh bench
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVORLAX_BENCH=ON -DVORLAX_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bench/run.sh $(BENCH_DIR)

demo: release
	@scripts/demo.sh $(RELEASE_DIR)

install: release
	@cmake --install $(RELEASE_DIR)

# Compiles and links the Windows serial transport with the mingw-w64 cross
# compiler, against a main() that calls every operation.
CROSS_DIR ?= build-cross
CROSS_CXX ?= x86_64-w64-mingw32-g++
CROSS_SOURCES = lib/serial_transport_win32.cpp lib/serial_transport.cpp lib/error.cpp
cross-check:
	@scripts/setup.sh cross
	@mkdir -p $(CROSS_DIR)
	@printf '%s\n' '#include "serial_transport.h"' \
	    'int main(int argc, char** argv) {' \
	    '    vorlax::SERIAL_TRANSPORT port(argc > 1 ? argv[1] : "COM1", 115200);' \
	    '    port.open();' \
	    '    const unsigned char ping[256] = {0xAA, 1};' \
	    '    port.send(ping);' \
	    '    const auto answer = port.receive(std::chrono::seconds(1));' \
	    '    port.pause(std::chrono::milliseconds(1));' \
    '    port.close();' \
	    '    return answer.size() == 256 ? 0 : 1;' \
	    '}' > $(CROSS_DIR)/cross_check_main.cpp
	@$(CROSS_CXX) -std=c++20 -Wall -Wextra -Wpedantic -Werror -O2 -Ilib -static \
	    $(CROSS_SOURCES) $(CROSS_DIR)/cross_check_main.cpp -o $(CROSS_DIR)/serial_transport_check.exe
	@echo "Windows serial transport compiles and links: $(CROSS_DIR)/serial_transport_check.exe"

# Static analysis: clang-tidy with the checks of .clang-tidy over every source
# in the compile database (library, commands, tools, tests, benchmarks, fuzz
# targets), cppcheck over the tool's own code, and the .clang-format layout of
# every source. Any finding fails. The lint configure only writes the compile
# database and the generated headers; nothing is compiled.
LINT_DIR ?= build-lint
LINT_JOBS ?= 2
FORMAT_SOURCES = $(wildcard lib/*.h lib/*.cpp app/*.h app/*.cpp tools/*.h tools/*.cpp tests/*.h tests/*.cpp \
    bench/*.cpp fuzz/*.cpp)
CPPCHECK_DIRS = lib app tools bench fuzz
lint:
	@scripts/setup.sh lint
	@cmake -S . -B $(LINT_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVORLAX_BENCH=ON -DVORLAX_FUZZ=ON \
	    $(CMAKE_FLAGS) >/dev/null
	@echo "clang-format: $(words $(FORMAT_SOURCES)) files"
	@clang-format --dry-run --Werror $(FORMAT_SOURCES)
	@echo "cppcheck: $(CPPCHECK_DIRS)"
	@cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ --inline-suppr \
	    --error-exitcode=1 --quiet --suppress=missingIncludeSystem -Ilib -Iapp -Itools -I$(LINT_DIR)/generated \
	    --template='{file}:{line}: {severity} [{id}] {message}' $(CPPCHECK_DIRS)
	@echo "clang-tidy: $$(grep -c '"file":' $(LINT_DIR)/compile_commands.json) files, $(LINT_JOBS) at a time"
	@run-clang-tidy -p $(LINT_DIR) -j $(LINT_JOBS) -quiet >$(LINT_DIR)/clang-tidy.log 2>&1 || \
	    { grep -E -A3 '(warning|error):' $(LINT_DIR)/clang-tidy.log; \
	      echo "clang-tidy: findings above; the whole report is in $(LINT_DIR)/clang-tidy.log"; exit 1; }
	@echo "lint: no findings"

clean:
	@rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(BENCH_DIR) $(CROSS_DIR) $(LINT_DIR)
