#!/usr/bin/env bash
# Whole-command figures of vorlax side by side with the tools a user would
# otherwise reach for, after the CRC micro-benchmarks. Prints one table at the
# end, in the form docs/developing.md carries. Figures, not pass/fail: it
# fails only when something cannot be measured.
#
# Usage: bench/run.sh BUILD_DIR      (a Release build made with -DVORLAX_BENCH=ON)
# Environment: RUNS (interleaved rounds per timing comparison, default 11),
#              LARGE_RUNS (rounds of each 64 MiB packing comparison, default 5),
#              INSPECT_RUNS (rounds of the 1 GiB inspect comparison, default 5),
#              STARTUP_RUNS (default 501), BENCH_TMPDIR (default $TMPDIR or /tmp).
set -euo pipefail
export LC_ALL=C

build_dir=${1:?usage: bench/run.sh BUILD_DIR}
build_dir=$(cd "$build_dir" && pwd)
vorlax="$build_dir/vorlax"
runs=${RUNS:-11}
large_runs=${LARGE_RUNS:-5}
inspect_runs=${INSPECT_RUNS:-5}
startup_runs=${STARTUP_RUNS:-501}
tmp_root=${BENCH_TMPDIR:-${TMPDIR:-/tmp}}

MiB=$((1024 * 1024))
GiB=$((1024 * MiB))
# Two 1 GiB images, the 1 GiB package with its work copy, the 64 MiB ones;
# later the inspect image with its work copy and package.
needed_kib=$((5 * GiB / 1024))

for tool in "$vorlax" "$build_dir/bench/vorlax_startup_floor" cat cksum zip unzip bsdtar pigz taskset /usr/bin/python3 sync /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup.sh bench)" >&2; exit 1; }
done
# Checked before anything is measured, so that no row is left without its figure.
grep -q '^  inspect ' <<<"$("$vorlax" --help)" || { echo "bench: $vorlax has no inspect command" >&2; exit 1; }

free_kib=$(df -Pk "$tmp_root" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$needed_kib" ]; then
    echo "bench: $tmp_root has $((free_kib / 1024)) MiB free, needs $((needed_kib / 1024)) MiB (set BENCH_TMPDIR)" >&2
    exit 1
fi
work=$(mktemp -d "$tmp_root/vorlax-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- helpers

# Runs a command with its output discarded and leaves its wall time in LAST_US
# and its CPU time (user + system) in LAST_CPU_US, both in microseconds; the
# CPU time has millisecond resolution. Neither costs a process of its own.
TIMEFORMAT='%3U %3S'
timed() {
    local t0=$EPOCHREALTIME t1 user sys
    { time "$@" >/dev/null 2>"$work/stderr.txt"; } 2>"$work/time.txt" || failed "$@"
    t1=$EPOCHREALTIME
    LAST_US=$((${t1/./} - ${t0/./}))
    read -r user sys <"$work/time.txt"
    LAST_CPU_US=$(((10#${user/./} + 10#${sys/./}) * 1000))
}

# compare LABEL FN_A FN_B ROUNDS: runs the two functions (each calls `timed`)
# in alternating order for ROUNDS rounds, after one warm-up each. Sets
# MEDIAN_A, MEDIAN_B (ms), RATIO (of the medians), SPREAD (min-max of the
# per-round ratios), RANGE_A, RANGE_B, and CPU_RATIO (of the median CPU
# times, steadier than wall time on a shared machine; "-" for runs too short
# for its millisecond resolution).
compare() {
    local label=$1 fn_a=$2 fn_b=$3 rounds=$4 a=() b=() ca=() cb=() i
    "$fn_a"
    "$fn_b"
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2 == 0)); then
            "$fn_a"; a+=("$LAST_US"); ca+=("$LAST_CPU_US")
            "$fn_b"; b+=("$LAST_US"); cb+=("$LAST_CPU_US")
        else
            "$fn_b"; b+=("$LAST_US"); cb+=("$LAST_CPU_US")
            "$fn_a"; a+=("$LAST_US"); ca+=("$LAST_CPU_US")
        fi
    done
    read -r MEDIAN_A RANGE_A MEDIAN_B RANGE_B RATIO SPREAD CPU_RATIO < <(
        awk -v a="${a[*]}" -v b="${b[*]}" -v ca="${ca[*]}" -v cb="${cb[*]}" '
            function median(v, n,   s, i, j, t) {
                for (i = 1; i <= n; i++) s[i] = v[i]
                for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
                return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
            }
            function range(v, n,   lo, hi, i) {
                lo = hi = v[1]
                for (i = 2; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
                return sprintf("%.1f-%.1f", lo / 1000, hi / 1000)
            }
            BEGIN {
                n = split(a, va); split(b, vb); split(ca, vca); split(cb, vcb)
                for (i = 1; i <= n; i++) r[i] = va[i] / vb[i]
                lo = hi = r[1]
                for (i = 2; i <= n; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
                cpu_b = median(vcb, n)
                cpu = "-"
                if (cpu_b >= 50000) cpu = sprintf("%.2f", median(vca, n) / cpu_b)
                printf "%.1f %s %.1f %s %.2f %.2f-%.2f %s\n", median(va, n) / 1000, range(va, n),
                    median(vb, n) / 1000, range(vb, n), median(va, n) / median(vb, n), lo, hi, cpu
            }')
    printf '  %-44s %9s ms [%s]\n' "$label: A" "$MEDIAN_A" "$RANGE_A"
    printf '  %-44s %9s ms [%s]\n' "$label: B" "$MEDIAN_B" "$RANGE_B"
    printf '  %-44s %9s    [%s over %d rounds]\n' "$label: ratio A/B of medians" "$RATIO" "$SPREAD" "$rounds"
    if [ "$CPU_RATIO" != - ]; then printf '  %-44s %9s\n' "$label: ratio A/B of median CPU times" "$CPU_RATIO"; fi
}

# Peak resident set of one run in KiB, as /usr/bin/time -v reports it.
peak_rss_kib() {
    /usr/bin/time -v -o "$work/rss.txt" "$@" >/dev/null 2>"$work/stderr.txt" || failed "$@"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/rss.txt"
}

# A measured run that fails ends the benchmark, with what the run said.
failed() {
    echo "bench: this run failed: $*" >&2
    sed 's/^/  /' "$work/stderr.txt" >&2
    exit 1
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# verdict CONDITION: "met" or "MISSED"; the condition is an awk expression of
# figures this script computed itself.
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }

# ---------------------------------------------------------------- machine

echo "== Machine"
machine=$(lscpu | awk -F': *' '
    /^Model name/ { name = $2 } /^CPU family/ { family = $2 } /^Model:/ { model = $2 } /^Hypervisor vendor/ { vm = ", " $2 " guest" }
    END { printf "%s (family %s model %s%s)", name, family, model, vm }')
machine="$machine, $(nproc) CPUs online"
machine="$machine, $(awk '/MemTotal/ { printf "%.0f GiB RAM", $2 / 1024 / 1024 }' /proc/meminfo)"
machine="$machine, $(awk -F= '$1 == "PRETTY_NAME" { gsub(/"/, "", $2); print $2 }' /etc/os-release), Linux $(uname -r), $(cksum --version | head -1), $(zip -v | awk 'NR == 2 { print $3, $4 }'), $(pigz --version 2>&1)"
echo "  $machine"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg) (the figures are only as quiet as the machine)"

# ---------------------------------------------------------------- CRC engine

echo
echo "== CRC engine (Google Benchmark, $build_dir/bench/crc32_bench)"
crc_csv="$work/crc.csv"
"$build_dir/bench/crc32_bench" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null >"$crc_csv"
# CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
crc_rows() { awk -F, 'NR > 1 && $1 ~ /^"crc32\// { gsub(/"/, "", $1); split($1, part, "/"); print part[2], part[3], $6 / 1e9 }' "$crc_csv"; }
crc_rows | while read -r path size rate; do printf '  %-22s %10s bytes %8.2f GB/s\n' "$path" "$size" "$rate"; done
engine_summary=$(crc_rows | awk '$2 == 131072 && $1 != "CRC32_2::from_array" { list = list (list ? ", " : "") sprintf("%s %.2f", $1, $3) } END { print list }')

# ---------------------------------------------------------------- images

echo
echo "== Images in $work"
head -c "$GiB" /dev/urandom >"$work/bank1-1g.bin"
head -c $((64 * MiB)) "$work/bank1-1g.bin" >"$work/bank1-64m.bin"
# Machine code deflates about as firmware does (less the first ELF header,
# so that the file is read as the flat image it stands for); text (C headers) deflates
# much further, and random bytes not at all (deflate stores them, after
# searching them like any other input).
find /usr/bin /usr/lib -maxdepth 2 -type f -size +64k -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | tail -c +65 | head -c $((64 * MiB)) >"$work/app-64m.bin" || true
if [ "$(stat -c %s "$work/app-64m.bin")" -ne $((64 * MiB)) ]; then
    head -c $((64 * MiB)) /dev/urandom >"$work/app-64m.bin"
fi
# Text: the system's C headers, over again until there are 64 MiB, or
# numbered log lines where there are none.
headers=$(find /usr/include -type f -name '*.h' 2>/dev/null | sort) || true
if [ -n "$headers" ]; then
    for _ in 1 2 3 4 5 6 7 8; do printf '%s\n' "$headers" | tr '\n' '\0' | xargs -0 cat; done 2>/dev/null |
        head -c $((64 * MiB)) >"$work/text-64m.bin" || true
fi
if [ "$(stat -c %s "$work/text-64m.bin" 2>/dev/null || echo 0)" -ne $((64 * MiB)) ]; then
    awk 'BEGIN { for (i = 0; ; i++) printf "[%07d] stage %d: block %x written, crc %08x\n", i, i % 13, i * 4096, (i * 2654435761) % 4294967296 }' |
        head -c $((64 * MiB)) >"$work/text-64m.bin" || true
fi
cp "$work/bank1-64m.bin" "$work/random-64m.bin"
for kind in app text random; do head -c $((256 * 1024)) "$work/$kind-64m.bin" >"$work/$kind-256k.bin"; done
cat "$work"/*.bin >/dev/null # into the page cache
echo "  bank1-1g.bin (random), bank1-64m.bin (random); app-, text- and random-64m.bin and -256k.bin"
echo "  (machine code, C headers, random)"
# What reading a cached image costs with no CRC at all: the bound of the
# whole-file commands.
read_us=()
for _ in 1 2 3; do timed dd if="$work/bank1-1g.bin" of=/dev/null bs=128k; read_us+=("$LAST_US"); done
read_rate=$(printf '%s\n' "${read_us[@]}" | sort -n | awk -v bytes="$GiB" 'NR == 2 { printf "%.2f", bytes / ($1 * 1000) }')
echo "  page-cache read, dd bs=128k: $read_rate GB/s (median of 3)"
row "CRC engine, GB/s on 128 KiB pieces (the file read size)" "$engine_summary" \
    "fastest path above the page-cache read rate, $read_rate GB/s" \
    "$(verdict "$(crc_rows | awk '$1 == "CRC32_2::from_array" && $2 == 131072 { r = $3 } END { print r + 0 }') > $read_rate")"

# ---------------------------------------------------------------- 1. generate vs cksum

generate() {
    "$vorlax" bootsetting generate "$work/BootSetting.bin" --bank1_start_address 0x00001000 \
        --bank1_version 0x00000100 --bank1_activation yes --bank1_bin "$1"
}
run_generate() { timed generate "$work/bank1-1g.bin"; }
run_cat() { timed cat "$work/bank1-1g.bin"; }
run_cksum() { timed cksum "$work/bank1-1g.bin"; }

echo
echo "== 1. bootsetting generate, 1 GiB cached bank 1 image (A) vs cat, reading alone, and cksum (B)"
compare "generate vs cat" run_generate run_cat "$runs"
row "\`bootsetting generate\` 1 GiB cached vs \`cat\` (reading alone), time ratio" \
    "$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)" "<= 1.1" "$(verdict "$RATIO <= 1.1")"
compare "generate vs cksum" run_generate run_cksum "$runs"
row "\`bootsetting generate\` 1 GiB cached vs \`cksum\`, time ratio" \
    "$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)" "<= 1.0" "$(verdict "$RATIO <= 1.0")"

# ---------------------------------------------------------------- 2. pack ota vs zip and pigz

pack() {
    "$vorlax" pack ota "$1" --app1_start_address 0x00001000 --app1_version 0x00000100 --app1_bin "$2"
}
# The processors this run may use, and the first N of them (first_cpus N) for the pinned rows.
cpus=$(nproc)
first_cpus() {
    awk -v want="$1" '/^Cpus_allowed_list/ {
        n = split($2, part, ","); out = ""; count = 0
        for (i = 1; i <= n && count < want; i++) {
            m = split(part[i], r, "-"); hi = m > 1 ? r[2] : r[1]
            for (c = r[1]; c <= hi && count < want; c++) { out = out (count ? "," : "") c; count++ }
        }
        print out }' /proc/self/status
}
pinned=()
# Packs the image of kind KIND and size SIZE once, and unpacks the package
# into zip-KIND-SIZE/, so that zip gets the same three files.
prepare_zip_source() {
    local image="$work/$1-$2.bin" source="$work/zip-$1-$2"
    mkdir -p "$work/pkg" "$source"
    pack "$work/pkg/ota-$1-$2" "$image" >/dev/null 2>"$work/stderr.txt" || failed pack ota "$image"
    (cd "$source" && unzip -qo "$work/pkg/ota-$1-$2.zip")
}
# One side of a comparison each; PINNED (a taskset command, or nothing), KIND
# and SIZE say what runs. pigz deflates the image alone into its .gz, with
# as many threads as the run may use; zip stores the package's three files,
# -j with their bare names, as the package does.
run_pack() { timed "${pinned[@]}" "$vorlax" pack ota "$work/pkg/ota-$kind-$size" --app1_start_address 0x00001000 \
    --app1_version 0x00000100 --app1_bin "$work/$kind-$size.bin"; }
run_zip() {
    rm -f "$work/ref-$kind-$size.zip"
    timed "${pinned[@]}" zip -q -6 -j "$work/ref-$kind-$size.zip" "$work/zip-$kind-$size"/*
}
run_pigz() { timed "${pinned[@]}" pigz -6 -k -f -p "$threads" "$work/$kind-$size.bin"; }
size_ratio() { # PACKAGE ZIP: the package's size as a fraction of zip's
    awk -v p="$(stat -c %s "$1")" -v z="$(stat -c %s "$2")" 'BEGIN { printf "%.4f", p / z }'
}
kind_name() { case $1 in app) echo "machine code" ;; text) echo "text" ;; random) echo "random" ;; esac; }

# What a small package cannot go below and zip does not pay: the two flushes
# that make it survive a crash (the archive, then its folder entry after the
# rename), timed inside one process on a 100 KiB file in the work folder.
flush_ms=$(/usr/bin/python3 - "$work" <<'PYTHON'
import os, statistics, sys, time
folder, times = sys.argv[1], []
for i in range(11):
    path = os.path.join(folder, "flush.tmp")
    start = time.perf_counter()
    with open(path, "wb") as f:
        f.write(os.urandom(100 * 1024))
        f.flush()
        os.fsync(f.fileno())
    os.rename(path, os.path.join(folder, "flush.bin"))
    fd = os.open(folder, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    times.append(time.perf_counter() - start)
print("%.1f" % (statistics.median(times) * 1000))
PYTHON
)
rm -f "$work/flush.bin"
echo
echo "== 2. The two flushes of a package (100 KiB file, rename, folder): $flush_ms ms, median of 11"
row "the two flushes of a package (a 100 KiB file, its folder entry), which \`zip\` does not make" "$flush_ms ms" "-" "-"

for size in 64m 256k; do
    for kind in app text random; do
        prepare_zip_source "$kind" "$size"
        rounds=$([ "$size" = 64m ] && echo "$large_runs" || echo "$runs")
        label="$([ "$size" = 64m ] && echo "64 MiB" || echo "256 KiB") $(kind_name "$kind")"
        # All the cores, then the first 2, 4 and 8 of them; a small image is
        # two blocks, so two cores are all it can use and it runs on all alone.
        wheres=(all 2 4 8)
        if [ "$size" = 256k ]; then wheres=(all); fi
        for where in "${wheres[@]}"; do
            if [ "$where" = all ]; then pinned=(); threads=$cpus; cores="$cpus cores"; else
                if [ "$where" -ge "$cpus" ]; then continue; fi
                threads=$where
                pinned=(taskset -c "$(first_cpus "$where")"); cores="$where cores (taskset -c $(first_cpus "$where"))"; fi
            echo
            # zip deflates on one thread whatever the cores: against it, all of them and two.
            with_zip=$([ "$where" = all ] || [ "$where" = 2 ] && echo yes || echo no)
            if [ "$with_zip" = yes ]; then
                echo "== 2. pack ota, $label image (A) vs zip -q -6 and pigz -6 (B), $cores"
                compare "pack ota vs zip" run_pack run_zip "$rounds"
                zip_ratio=$RATIO zip_line="$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)"
            else
                echo "== 2. pack ota, $label image (A) vs pigz -6 (B), $cores"
            fi
            compare "pack ota vs pigz" run_pack run_pigz "$rounds"
            pigz_line="$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)"
            if [ "$with_zip" = yes ]; then
                archive=$(size_ratio "$work/pkg/ota-$kind-$size.zip" "$work/ref-$kind-$size.zip")
                gz=$(size_ratio "$work/$kind-$size.bin.gz" "$work/ref-$kind-$size.zip")
                echo "  archive size as a fraction of zip's: pack ota $archive, pigz (the image alone) $gz"
                if [ "$size" = 64m ] && [ "$where" = 2 ]; then zip_target="<= 0.6"; zip_check="$zip_ratio <= 0.6"
                elif [ "$size" = 256k ]; then zip_target="<= 1.1"; zip_check="$zip_ratio <= 1.1"
                else zip_target="< 1.0"; zip_check="$zip_ratio < 1.0"; fi
                row "\`pack ota\` $label vs \`zip -q -6\`, $cores, time ratio" "$zip_line; size $archive of zip's" \
                    "$zip_target" "$(verdict "$zip_check")"
            fi
            # The same cores for both: pigz deflates with as many threads as pack ota.
            if [ "$size" = 64m ]; then
                row "\`pack ota\` $label vs \`pigz -6 -p $threads\`, $cores, time ratio" "$pigz_line" "<= 1.0" \
                    "$(verdict "$RATIO <= 1.0")"
            else
                row "\`pack ota\` $label vs \`pigz -6 -p $threads\`, $cores, time ratio" "$pigz_line" "-" "-"
            fi
            # A small image's size swings with the two deflaters' choices on a few blocks.
            if [ "$where" = all ] && [ "$size" = 64m ]; then
                row "\`pack ota\` $label archive size vs \`zip -q -6\`" "$archive" "within 1 %" \
                    "$(verdict "$archive >= 0.99 && $archive <= 1.01")"
            fi
        done
        rm -rf "$work/zip-$kind-$size" "$work/ref-$kind-$size.zip" "$work/$kind-$size.bin.gz"
    done
done
pinned=()

# ---------------------------------------------------------------- 3. peak memory

echo
echo "== 3. Peak resident memory (/usr/bin/time -v), 64 MiB and 1 GiB images"
gen_small=$(peak_rss_kib "$vorlax" bootsetting generate "$work/BootSetting.bin" --bank1_start_address 0x00001000 \
    --bank1_version 0x00000100 --bank1_activation yes --bank1_bin "$work/bank1-64m.bin")
gen_large=$(peak_rss_kib "$vorlax" bootsetting generate "$work/BootSetting.bin" --bank1_start_address 0x00001000 \
    --bank1_version 0x00000100 --bank1_activation yes --bank1_bin "$work/bank1-1g.bin")
cksum_small=$(peak_rss_kib cksum "$work/bank1-64m.bin")
cksum_large=$(peak_rss_kib cksum "$work/bank1-1g.bin")
echo "  bootsetting generate: $(mib "$gen_small") MiB / $(mib "$gen_large") MiB   (cksum: $(mib "$cksum_small") / $(mib "$cksum_large") MiB)"
# Flat: the larger image costs at most 1 MiB more.
row "peak RSS \`bootsetting generate\`, 64 MiB / 1 GiB image" "$(mib "$gen_small") / $(mib "$gen_large") MiB" \
    "<= 16 MiB, flat" "$(verdict "$gen_large <= 16384 && $gen_small <= 16384 && $gen_large - $gen_small <= 1024")"
pack_small=$(peak_rss_kib "$vorlax" pack ota "$work/pkg/rss" --app1_start_address 0x00001000 \
    --app1_version 0x00000100 --app1_bin "$work/bank1-64m.bin")
rm -f "$work/pkg/rss.zip"
pack_large=$(peak_rss_kib "$vorlax" pack ota "$work/pkg/rss" --app1_start_address 0x00001000 \
    --app1_version 0x00000100 --app1_bin "$work/bank1-1g.bin")
rm -f "$work/pkg/rss.zip"
echo "  pack ota:             $(mib "$pack_small") MiB / $(mib "$pack_large") MiB"
row "peak RSS \`pack ota\`, 64 MiB / 1 GiB image, $cpus cores" "$(mib "$pack_small") / $(mib "$pack_large") MiB" \
    "<= 32 MiB, flat" "$(verdict "$pack_large <= 32768 && $pack_small <= 32768 && $pack_large - $pack_small <= 1024")"

# ---------------------------------------------------------------- 4. inspect vs unzip -tq

echo
echo "== 4. inspect, unsigned package of a 1 GiB image (A) vs unzip -tq and bsdtar -xOf of the same archive (B);"
echo "   pack sign of it (A) vs inspect, cp and sync of the copy (B)"
# Firmware padded to its slot: a quarter machine code, the rest erased flash
# (0xFF). Deflating a whole GiB of machine code would take the better part of
# two minutes; reading it back costs both sides the same either way.
head -c $((48 * MiB)) /dev/zero | tr '\000' '\377' >"$work/erased-48m.bin"
for ((i = 0; i < 16; i++)); do
    dd if="$work/app-64m.bin" bs=1M skip=$(((i % 4) * 16)) count=16 status=none
    cat "$work/erased-48m.bin"
done >"$work/app-1g.bin"
pack "$work/pkg/inspect-1g" "$work/app-1g.bin" >/dev/null 2>"$work/stderr.txt" || failed pack ota "$work/app-1g.bin"
rm -f "$work/app-1g.bin" "$work/erased-48m.bin"
inspected="$work/pkg/inspect-1g.zip"
echo "  $(stat -c %s "$inspected") bytes, deflated by pack ota"
# A report that is not a pass would time something other than a full read.
report=$("$vorlax" inspect "$inspected" --json 2>"$work/stderr.txt") || failed "$vorlax" inspect "$inspected" --json
if ! grep -Eq '"ok": ?true' <<<"$report"; then
    echo "bench: inspect does not pass the package it is timed on: $report" >&2
    exit 1
fi
run_inspect() { timed "$vorlax" inspect "$inspected"; }
run_unzip_test() { timed unzip -tq "$inspected"; }
# bsdtar inflates each entry once and holds it to its CRC-32, with nothing
# else to check: the floor of a reading that checks every byte.
run_bsdtar() { timed bsdtar -xOf "$inspected"; }
compare "inspect vs unzip -tq" run_inspect run_unzip_test "$inspect_runs"
row "\`inspect\` unsigned package, 1 GiB image vs \`unzip -tq\`, time ratio" \
    "$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)" "<= 0.5" "$(verdict "$RATIO <= 0.5")"
compare "inspect vs bsdtar -xOf" run_inspect run_bsdtar "$inspect_runs"
row "\`inspect\` unsigned package, 1 GiB image vs \`bsdtar -xOf >/dev/null\`, time ratio" \
    "$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)" "<= 1.0" "$(verdict "$RATIO <= 1.0")"
# pack sign checks the package as inspect does, then writes it again and
# makes it survive a power cut: against the same checks, a copy and its flush.
"$vorlax" keys generate-private-key "$work/sign.pem" >/dev/null 2>"$work/stderr.txt" ||
    failed "$vorlax" keys generate-private-key
sign_package() {
    rm -f "$work/pkg/signed.zip"
    timed "$vorlax" pack sign "$inspected" --private_key "$work/sign.pem" --output "$work/pkg/signed.zip"
}
inspect_cp_sync() {
    "$vorlax" inspect "$inspected" && cp "$inspected" "$work/pkg/copy.zip" && sync "$work/pkg/copy.zip"
}
run_inspect_cp_sync() {
    rm -f "$work/pkg/copy.zip"
    timed inspect_cp_sync
}
compare "pack sign vs inspect + cp + sync" sign_package run_inspect_cp_sync "$inspect_runs"
row "\`pack sign\` unsigned package, 1 GiB image vs \`inspect\`, \`cp\` and \`sync\` of the copy, time ratio" \
    "$RATIO [$SPREAD] ($MEDIAN_A ms vs $MEDIAN_B ms; CPU time $CPU_RATIO)" "<= 0.8" "$(verdict "$RATIO <= 0.8")"
rm -f "$work/pkg/signed.zip" "$work/pkg/copy.zip"
# The 64 MiB package of section 2 (machine code) beside the 1 GiB one.
inspect_small=$(peak_rss_kib "$vorlax" inspect "$work/pkg/ota-app-64m.zip")
inspect_large=$(peak_rss_kib "$vorlax" inspect "$inspected")
echo "  peak RSS inspect:     $(mib "$inspect_small") MiB / $(mib "$inspect_large") MiB"
row "peak RSS \`inspect\`, 64 MiB / 1 GiB image package" "$(mib "$inspect_small") / $(mib "$inspect_large") MiB" \
    "<= 16 MiB, flat" \
    "$(verdict "$inspect_large <= 16384 && $inspect_small <= 16384 && $inspect_large - $inspect_small <= 1024")"
rm -f "$work"/*.bin "$inspected"

# ---------------------------------------------------------------- 4b. inspect of a deflate bomb

echo
echo "== 4b. inspect of a 4 MB package whose record states its true 4.1 GB (A) vs unzip -l of it (B)"
bomb="$work/bomb.zip"
# 1 MiB of zeros deflated alone and fully flushed is a piece that refers to
# nothing before it: 3910 of them and a last block make 4.1 GB of zeros.
/usr/bin/python3 - "$bomb" <<'PYTHON'
import struct, sys, zlib
count = 4_100_000_000
block = b"\0" * (1 << 20)
piece = zlib.compressobj(9, zlib.DEFLATED, -15)
piece = piece.compress(block) + piece.flush(zlib.Z_FULL_FLUSH)
last = zlib.compressobj(9, zlib.DEFLATED, -15)
rest = count % len(block)
data = piece * (count // len(block)) + last.compress(block[:rest]) + last.flush()
crc = 0
for _ in range(count // len(block)):
    crc = zlib.crc32(block, crc)
crc = zlib.crc32(block[:rest], crc)
name = b"dfu_setting.dat"
sizes = struct.pack("<HHQQ", 1, 16, count, len(data))
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                    len(name), len(sizes)) + name + sizes
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                      0xFFFFFFFF, len(name), len(sizes), 0, 0, 0, 0o100644 << 16, 0) + name + sizes
at = len(local) + len(data)
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), at, 0)
open(sys.argv[1], "wb").write(local + data + central + end)
PYTHON
echo "  $(stat -c %s "$bomb") bytes"
# inspect fails the package (status 1): anything else would time another path.
inspect_bomb() {
    local status=0
    "$vorlax" inspect "$bomb" || status=$?
    [ "$status" -eq 1 ]
}
run_inspect_bomb() { timed inspect_bomb; }
run_unzip_list() { timed unzip -l "$bomb"; }
compare "inspect of the bomb vs unzip -l" run_inspect_bomb run_unzip_list "$runs"
row "\`inspect\` of a 4 MB deflate bomb whose record states its true 4.1 GB, median" \
    "$MEDIAN_A ms [$RANGE_A] (\`unzip -l\`: $MEDIAN_B ms)" "<= 50 ms" "$(verdict "$MEDIAN_A <= 50")"
rm -f "$bomb"

# ---------------------------------------------------------------- 5. start-up

# Both programs are timed as copies written whole, as an installed program is:
# the linker writes its output in thousands of small pieces, and the page
# cache keeps such a file in small pieces too, which every start then maps one
# by one (Linux 6.18 on ext4: 0.07 of the floor on vorlax, nothing on the floor).
startup_vorlax="$work/vorlax" floor="$work/vorlax_startup_floor"
cp "$vorlax" "$startup_vorlax"
cp "$build_dir/bench/vorlax_startup_floor" "$floor"
# spawn_compare LABEL ROUNDS PROGRAM_A -- PROGRAM_B: as `compare`, with the
# programs started by posix_spawn and reaped by wait4 from one Python process,
# so that no shell's fork weighs on both sides and blurs a ratio of a few
# milliseconds; the CPU time is the kernel's account of each child.
spawn_compare() {
    local label=$1 rounds=$2
    shift 2
    read -r MEDIAN_A RANGE_A MEDIAN_B RANGE_B RATIO SPREAD CPU_RATIO < <(/usr/bin/python3 - "$rounds" "$@" <<'PY'
import os, statistics, sys, time
rounds, words = int(sys.argv[1]), sys.argv[2:]
cut = words.index("--")
programs = (words[:cut], words[cut + 1:])
null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
wall, cpu = ([], []), ([], [])
def run(i):
    start = time.perf_counter()
    pid = os.posix_spawn(programs[i][0], programs[i], os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("bench: this run failed: " + " ".join(programs[i]))
    wall[i].append((time.perf_counter() - start) * 1000)
    cpu[i].append(usage.ru_utime + usage.ru_stime)
run(0), run(1)
wall[0].clear(), wall[1].clear(), cpu[0].clear(), cpu[1].clear()
for r in range(rounds):
    for i in ((0, 1) if r % 2 == 0 else (1, 0)):
        run(i)
a, b = statistics.median(wall[0]), statistics.median(wall[1])
ratios = [x / y for x, y in zip(wall[0], wall[1])]
print("%.1f %.1f-%.1f %.1f %.1f-%.1f %.2f %.2f-%.2f %.2f" % (a, min(wall[0]), max(wall[0]), b, min(wall[1]),
      max(wall[1]), a / b, min(ratios), max(ratios), statistics.median(cpu[0]) / statistics.median(cpu[1])))
PY
    ) || exit 1
    printf '  %-44s %9s ms [%s]\n' "$label: A" "$MEDIAN_A" "$RANGE_A"
    printf '  %-44s %9s ms [%s]\n' "$label: B" "$MEDIAN_B" "$RANGE_B"
    printf '  %-44s %9s    [%s over %d rounds]\n' "$label: ratio A/B of medians" "$RATIO" "$SPREAD" "$rounds"
    printf '  %-44s %9s\n' "$label: ratio A/B of median CPU times" "$CPU_RATIO"
}
echo
echo "== 5. vorlax version start-up (A) vs /bin/true, the cost of starting any process (B)"
spawn_compare "version vs /bin/true" "$startup_runs" "$startup_vorlax" version -- /bin/true
row "\`vorlax version\` start-up, median" "$MEDIAN_A ms [$RANGE_A] (\`/bin/true\`: $MEDIAN_B ms)" "< 5 ms" \
    "$(verdict "$MEDIAN_A < 5")"
echo
echo "== 5b. vorlax version (A) vs its floor, an empty program that loads libcrypto (B)"
spawn_compare "version vs floor" "$startup_runs" "$startup_vorlax" version -- "$floor"
version_ratio=$RATIO version_spread=$SPREAD version_ms=$MEDIAN_A floor_ms=$MEDIAN_B version_cpu=$CPU_RATIO
spawn_compare "floor vs /bin/true" "$startup_runs" "$floor" -- /bin/true
row "\`vorlax version\` vs an empty program linked to libcrypto, time ratio" \
    "$version_ratio [$version_spread] ($version_ms ms vs $floor_ms ms; CPU time $version_cpu; the floor is $RATIO of \`/bin/true\`'s $MEDIAN_B ms)" \
    "<= 1.15" "$(verdict "$version_ratio <= 1.15")"

# ---------------------------------------------------------------- 6. serial

echo
echo "== 6. Serial update figures"
serial_out=$("$build_dir/bench/vorlax_serial_bench" 3 "$vorlax")
echo "$serial_out" | sed 's/^/  /'
# The number before "us" on the round-trip and CPU lines, and the one after "ratio".
round_trip=$(echo "$serial_out" | awk '/round trip per exchange/ { for (i = 2; i <= NF; i++) if ($i == "us") v = $(i - 1) } END { print v }')
tool_cpu=$(echo "$serial_out" | awk '/CPU time per exchange/ { for (i = 2; i <= NF; i++) if ($i == "us") v = $(i - 1) } END { print v }')
wire_ratio=$(echo "$serial_out" | awk '/wire-time limit/ { for (i = 1; i < NF; i++) if ($i == "ratio") v = $(i + 1) } END { print v }')
if [ -z "$round_trip" ] || [ -z "$tool_cpu" ] || [ -z "$wire_ratio" ]; then
    echo "bench: vorlax_serial_bench did not print the figures this script reads" >&2
    exit 1
fi
# The tool's own cost is its CPU time; the round trip adds the emulator's
# work and the pseudo-terminal's hand-overs.
row "serial: the tool's overhead per exchange, instant device" \
    "$tool_cpu us CPU (round trip with emulator and pseudo-terminal: $round_trip us)" "< 100 us" \
    "$(verdict "$tool_cpu < 100")"
row "serial: 64 KiB update at emulated 115200 baud vs the wire-time limit" "$wire_ratio" "<= 1.02" \
    "$(verdict "$wire_ratio <= 1.02")"
# Several devices in one run of vorlax itself (the figures after "ratio",
# "cpu ratio", the peaks, and the 64 instant devices' line).
devices_ratio=$(echo "$serial_out" | awk '/time ratio/ { print $NF }')
devices_cpu=$(echo "$serial_out" | awk '/cpu ratio/ { print $NF }')
devices_cpu_line=$(echo "$serial_out" | awk '/tool CPU per exchange: 1 device/ { sub(/^ *tool CPU per exchange: /, ""); sub(/, cpu ratio.*/, ""); print }')
devices_peak=$(echo "$serial_out" | awk '/peak memory: 1 device/ { sub(/^ *peak memory: /, ""); print }')
many_line=$(echo "$serial_out" | awk '/64 instant devices/ { sub(/^ *64 instant devices in one run, 64 KiB image: /, ""); print }')
if [ -z "$devices_ratio" ] || [ -z "$devices_cpu" ] || [ -z "$devices_peak" ] || [ -z "$many_line" ]; then
    echo "bench: vorlax_serial_bench did not print the several-device figures" >&2
    exit 1
fi
row "serial: 16 devices in one run vs one alone, 64 KiB at emulated 115200 baud, time ratio" "$devices_ratio" \
    "<= 1.05" "$(verdict "$devices_ratio <= 1.05")"
row "serial: the tool's CPU per exchange, 16 devices vs one" "$devices_cpu ($devices_cpu_line)" "<= 1.2" \
    "$(verdict "$devices_cpu <= 1.2")"
row "serial: peak RSS, one device and 16 in one run" "$devices_peak" "-" "-"
row "serial: 64 instant devices in one run, 64 KiB image (the tool's own cost)" "$many_line" "-" "-"

# ---------------------------------------------------------------- table

echo
echo "== Summary ($(date -u '+%Y-%m-%d %H:%M UTC'))"
echo "Machine: $machine"
echo
echo "| Figure | Measured | Target | Verdict |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
