#!/usr/bin/env bash
# Installs what is missing, checks that includes follow the folder order, that the C++ files are
# formatted as .clang-format says, and that every module and program the tests use is installed
# by scripts/install-deps.sh; configures a plain Makefiles build in a scratch folder and runs its
# moc steps; builds Tarvex with AddressSanitizer and UBSan (clang) and runs the
# whole test suite under CTest, then a pass of every reader fuzz target over a fixed number of
# inputs; beside those, builds the plain Release build (GCC, Debian's default compiler, no
# sanitizers, other timing) with the benchmarks, the same compiler and flags scripts/start.sh
# builds the workstation with; then runs the suite again in the Release build. So every test
# program runs compiled by both compilers: code whose meaning depends on the compiler (vector
# types, `target` attributes, alignment) fails in one of the two.
# Starts a private Xvfb when no display is set (CI has none). TARVEX_TEST_RELEASE=0 skips the
# Release build and its run. Prints the time of each phase at the end, also when a phase fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
release="${TARVEX_RELEASE_BUILD_DIR:-$root/build/release-test}"
jobs="$(nproc)"

source "$root/scripts/test-phases.sh"
phases_begin

phase "install" bash "$root/scripts/install-deps.sh"
phase "include check" bash "$root/scripts/check-deps.sh" "$root"
phase "format check" bash "$root/scripts/check-format.sh"
phase "test dependencies" /usr/bin/python3 "$root/scripts/check-test-deps.py" "$root"

# Clones in other folders (CI) still hit the compiler cache.
export CCACHE_BASEDIR="$root"

# A plain `cmake -S . -B build && cmake --build build`, as packagers and contributors build:
# CMake's default generator on Debian (Makefiles; named here so that a CMAKE_GENERATOR in the
# environment does not change what is checked), the default compiler, no options. Make does
# not create the folders of a custom command's outputs as Ninja does, so it configures a
# scratch folder and runs every moc step there (target tarvex_moc_all), which needs no compile:
# a few seconds. The log is shown when it fails.
plain_makefiles_check() {
  local plain
  scratch_folder plain tarvex-plain
  if ! { env -u CC -u CXX cmake -S "$root" -B "$plain" -G "Unix Makefiles" &&
    cmake --build "$plain" -j "$jobs" --target tarvex_moc_all; } >"$plain/check.log" 2>&1; then
    cat "$plain/check.log"
    echo "the plain Makefiles build fails at configure or moc (log above)" >&2
    return 1
  fi
}
phase "plain Makefiles check" plain_makefiles_check

# The phases' exit trap stops the private display, if one is started.
source "$root/scripts/display.sh"
ensure_display

# configure <build dir> <C compiler> <C++ compiler> <cmake options...>
configure() {
  local dir="$1" cc="$2" cxx="$3"
  shift 3
  # A folder configured with another compiler cannot switch in place.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  CC="$cc" CXX="$cxx" cmake -S "$root" -B "$dir" -G Ninja -DTARVEX_BUILD_TESTS=ON "$@"
}
build() { cmake --build "$1" -j "$jobs"; }
run_tests() {
  ensure_display
  # The tests' temporary folders in memory where the machine has it: on a disk mounted with
  # `discard` (the project's machines are) every removed folder waits for the device, behind
  # the build that writes beside the tests. Folders kept for inspection
  # (TARVEX_KEEP_TEST_DIRS) stay in $TMPDIR.
  local scratch="${TMPDIR:-/tmp}"
  [ -n "${TARVEX_KEEP_TEST_DIRS:-}" ] || scratch_folder scratch tarvex-tests
  # "shuffled": the cases of each program run in a shuffled order (the seed is printed), so
  # that a case that leans on another's leftovers shows.
  local order=()
  [ "${2:-}" != shuffled ] || order=(GTEST_SHUFFLE=1)
  # One job more than cores: the GL programs wait on Xvfb and the checker scripts part of the
  # time. The slowest programs carry a COST, so they start first instead of last.
  if (cd "$1" && env "${order[@]}" TMPDIR="$scratch" ctest --output-on-failure --no-tests=error --timeout 900 -j $((jobs + 1))); then
    return 0
  fi
  # LeakSanitizer stops a program's threads at its exit to look for leaks; its tracer can crash
  # itself there ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal error") on a
  # loaded machine, after every case of the program passed. When that is all that failed, the
  # failed programs run once more; any other failure stands.
  if /usr/bin/python3 "$root/scripts/only-sanitizer-tracer-failed.py" "$1/Testing/Temporary"; then
    echo "run_tests: only LeakSanitizer's tracer failed at exit; the failed programs run once more" >&2
    (cd "$1" && env "${order[@]}" TMPDIR="$scratch" ctest --output-on-failure --rerun-failed --timeout 900)
  else
    return 1
  fi
}

release_wanted=false
[ "${TARVEX_TEST_RELEASE:-1}" = 0 ] || release_wanted=true

# The plain Release build with the benchmarks (built here, not run and not optimised: their
# figures are taken by hand with scripts/bench.sh, so that none of them rots unseen). It is
# compiled by GCC, the compiler a packager's plain `cmake` picks and the one scripts/start.sh
# builds the workstation with: this build holds every target of that one. The sanitized suite
# is clang's, so each compiler's code runs the whole suite. Its configure, one core's work,
# runs beside the sanitized one; its log is shown when it fails.
release_configure_pid=""
if $release_wanted; then
  mkdir -p "$release"
  configure "$release" gcc g++ -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE=OFF \
    -DTARVEX_BUILD_BENCH=ON -DTARVEX_BENCH_COMPILE_ONLY=ON >"$release/configure.log" 2>&1 &
  release_configure_pid=$!
fi
finish_release_configure() {
  if ! wait "$release_configure_pid"; then
    cat "$release/configure.log"
    echo "release configure failed (log: $release/configure.log)" >&2
    return 1
  fi
}

# The sanitized suite is built with clang: it compiles ASan and UBSan code about twice as fast
# as GCC.
# The reader fuzz targets are built here too (see fuzz/).
phase "sanitized configure" configure "$build" clang clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON
if $release_wanted; then phase "release configure" finish_release_configure; fi
phase "sanitized build" build "$build"

# The Release build runs beside the sanitized tests and the fuzz pass (see test-phases.sh).
background=()
if $release_wanted; then background+=("$release"); fi
[ ${#background[@]} -eq 0 ] || start_background_builds "${background[@]}"
phase "sanitized tests" run_tests "$build"

# Every file reader on random bytes for a fixed number of runs from a fixed seed (about 8 s a
# target on two cores), so that a new crash shows at once and does not come and go with the
# time of day; `scripts/fuzz.sh SECONDS` runs them longer by hand.
# The targets were built with the sanitized suite.
phase "fuzz pass" env TARVEX_FUZZ_BUILD_DIR="$build" FUZZ_JOBS="$jobs" FUZZ_PARALLEL="$jobs" \
  bash "$root/scripts/fuzz.sh" --ci

if $release_wanted; then
  phase "release build (rest)" finish_background_build "$release" "release build"
  phase "release tests" run_tests "$release" shuffled
fi
