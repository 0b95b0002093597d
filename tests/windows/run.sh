#!/bin/bash
# The Windows tests under Wine: each test program of the Windows build, the
# serial update through a COM port (serial.sh), what a console shows
# (console.sh) and the comparison with the Linux build (compare.sh). Wine gets a prefix of its own in a temporary
# folder, its server is started first (so that none of its messages lands in a
# test's output), and the Windows temporary folder is on drive Z:, where the
# build machine's programs that the tests use as oracles see it too.
# Usage: tests/windows/run.sh WINDOWS_BUILD LINUX_BUILD     (JOBS=n programs at once)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
windows_build=$(cd "${1:?windows build folder}" && pwd)
linux_build=$(cd "${2:?linux build folder}" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlax-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX" "$work/tmp" "$work/logs"

started=$(date +%s)
wineserver -p >/dev/null 2>&1 </dev/null
wineboot -i >/dev/null 2>&1 </dev/null
wine reg add 'HKCU\Environment' /v TEMP /d "Z:${work//\//\\}\\tmp" /f >/dev/null 2>&1 </dev/null
wine reg add 'HKCU\Environment' /v TMP /d "Z:${work//\//\\}\\tmp" /f >/dev/null 2>&1 </dev/null
echo "wine: prefix ready in $(($(date +%s) - started)) s"

# One test program: its summary line, and its whole log when anything failed.
run_one() {
    local exe=$1 log
    log=$work/logs/$(basename "$1" .exe).log
    (cd "$work/tmp" && wine "$exe" --gtest_brief=1 >"$log" 2>&1 </dev/null) && status=0 || status=$?
    local ran passed skipped
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log")
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log")
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}[.,].*/\1/p' "$log")
    echo "$(basename "$exe" .exe) ${passed:-0} $((${ran:-0} - ${passed:-0} - ${skipped:-0})) $status ${skipped:-0}"
}
export -f run_one
export work

started=$(date +%s)
results=$(printf '%s\n' "$windows_build"/tests/vorlax_tests_*.exe | xargs -P "$jobs" -I{} bash -c 'run_one {}')
total_passed=0
total_failed=0
total_skipped=0
while read -r name passed failed status skipped; do
    total_skipped=$((total_skipped + skipped))
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
        cat "$work/logs/$name.log"
        [ "$failed" -ne 0 ] || total_failed=$((total_failed + 1))
    fi
    echo "$name: $passed passed, $failed failed, $skipped skipped"
done <<<"$results"
echo "windows test programs: $(($(date +%s) - started)) s"

for script in serial console compare; do
    started=$(date +%s)
    if "$root/tests/windows/$script.sh" "$windows_build" "$linux_build"; then
        total_passed=$((total_passed + 1))
    else
        total_failed=$((total_failed + 1))
        echo "$script.sh: FAILED"
    fi
    echo "$script.sh: $(($(date +%s) - started)) s"
done

echo "windows: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
