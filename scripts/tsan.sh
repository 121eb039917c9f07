#!/usr/bin/env bash
# Builds the reader program with ThreadSanitizer (clang, build/tsan) and runs the reader
# program's tests of the sanitized build (build/test, built here if need be) on it, then prints
# what the sanitizer reported in the programs they started. A look taken by hand, not a CI
# phase: the programs of build/tsan do not confine themselves (the sanitizer's own thread would
# stay outside the wall, CMakeLists.txt), so the tests of the wall itself fail there; and the
# image libraries are not instrumented, so a race inside one is seen only where it touches
# memory of ours or of the C++ library (the heap).
# The program takes its options from __tsan_default_options (io/reader/ThreadSanitizerOptions.cpp:
# the workstation passes it none of its own environment) and writes its reports to
# build/tsan/tsan-reports/reader.<pid>.
# Usage: scripts/tsan.sh [GTEST_FILTER]     (default: every test of the reader program)
#   TSAN_JOBS    build jobs (default 4)
#   TSAN_REPEAT  times each test runs (default 1)
#   TSAN_TEST    the test program (default scene_reader_program_test; also
#                scene_volumes_in_program_test, scene_pictures_in_program_test, ...)
# Exit status: 0 when the tests passed and no program reported a race.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tsan="${TARVEX_TSAN_BUILD_DIR:-$root/build/tsan}"
tests="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
filter="${1:-*}"
test_program="${TSAN_TEST:-scene_reader_program_test}"
jobs="${TSAN_JOBS:-4}"
export CCACHE_BASEDIR="$root"

CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -G Ninja -DTARVEX_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE_THREAD=ON >/dev/null
nice cmake --build "$tsan" -j "$jobs" --target tarvex-reader-testhooks
[ -f "$tests/CMakeCache.txt" ] || CC=clang CXX=clang++ cmake -S "$root" -B "$tests" -G Ninja \
  -DTARVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON >/dev/null
nice cmake --build "$tests" -j "$jobs" --target "$test_program"

source "$root/scripts/display.sh"
trap stop_display EXIT
ensure_display
reports="$tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The test program's environment as CTest gives it, with the reader program of build/tsan.
program="$(find "$tsan" -name tarvex-reader-testhooks -type f -perm -u+x | head -n 1)"
mapfile -t environment < <(cd "$tests" && ctest --show-only=json-v1 -R "^$test_program\$" |
  /usr/bin/python3 -c '
import json, sys
test = json.load(sys.stdin)["tests"][0]
for p in test.get("properties", []):
    if p["name"] == "ENVIRONMENT":
        print("\n".join(p["value"]))
print("COMMAND=" + test["command"][0])
')
command=""
settings=()
for entry in "${environment[@]}"; do
  case "$entry" in
  COMMAND=*) command="${entry#COMMAND=}" ;;
  TARVEX_READER=*) ;;
  *) settings+=("$entry") ;;
  esac
done
status=0
(cd "$tests" && env "${settings[@]}" TARVEX_READER="$program" TARVEX_TEST_READER="$program" "$command" --gtest_filter="$filter" \
  --gtest_repeat="${TSAN_REPEAT:-1}" --gtest_color=no) || status=$?
found=0
for report in "$reports"/reader.*; do
  [ -e "$report" ] || continue
  found=$((found + 1))
  cat "$report"
done
races="$(grep -h "^WARNING: ThreadSanitizer" "$reports"/reader.* 2>/dev/null | sort | uniq -c || true)"
echo "ThreadSanitizer: $found reader program(s) of $program reported${races:+:}"
[ -z "$races" ] || echo "$races"
if [ "$found" -gt 0 ] && [ "$status" -eq 0 ]; then
  status=1
fi
exit "$status"
