#!/bin/sh
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on a working copy of its seed corpus (fuzz/corpus/<name>, kept small in the
# repository). Any crash, leak, hang or sanitizer report fails the run.
# Usage: scripts/fuzz.sh <build-dir> <seconds-per-target> [target...]
set -eu
build=$1
seconds=$2
shift 2
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORLAX_FUZZ=ON -DVORLAX_SANITIZE=ON -DVORLAX_TESTS=OFF >/dev/null
targets="$*"
[ -n "$targets" ] || targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
# Only the targets that run (and the library they link), not the program,
# the emulator and the rest of the tree.
# shellcheck disable=SC2046,SC2086  # one target name per word
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target $(printf 'fuzz_%s ' $targets) >/dev/null
for name in $targets; do
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    log="$build/fuzz_$name.log"
    # A dictionary beside the target (fuzz/<name>.dict) gives the fuzzer the
    # format's magic words.
    dict=""
    [ -f "fuzz/$name.dict" ] && dict="-dict=fuzz/$name.dict"
    printf '%-20s ' "$name"
    if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $dict \
        -print_final_stats=1 "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
        echo "FAILED, see $log"
        tail -n 30 "$log"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "$runs inputs in ${seconds}s, $rate exec/s, $cov, no findings"
done
