#!/usr/bin/env bash
# Installs what is missing, checks that includes follow the folder order, builds Tarvex with
# AddressSanitizer and UBSan and runs the whole test suite under CTest; then builds the plain
# Release build users run (no sanitizers, other timing) with the benchmarks and runs the suite
# again there; then runs every reader fuzz target for a short while. Starts a private Xvfb when no display is
# set (CI has none). TARVEX_TEST_RELEASE=0 skips the second run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
release="${TARVEX_RELEASE_BUILD_DIR:-$root/build/release}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"

bash "$root/scripts/check-deps.sh" "$root"

# Clones in other folders (CI) still hit the compiler cache.
export CCACHE_BASEDIR="$root"

source "$root/scripts/display.sh"

# build_and_test <build dir> <cmake options...>
build_and_test() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DTARVEX_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ensure_display
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs")
}

build_and_test "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON
if [ "${TARVEX_TEST_RELEASE:-1}" != 0 ]; then
  # The benchmarks are built here too (not run: their figures are taken by hand with
  # scripts/bench.sh), so that none of them rots unseen.
  build_and_test "$release" -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE=OFF -DTARVEX_BUILD_BENCH=ON
fi

# Every file reader on random bytes for a short while (TARVEX_FUZZ_SECONDS, default 15 s a
# target), so that a new crash shows at once; scripts/fuzz.sh runs them longer by hand.
FUZZ_JOBS="$jobs" FUZZ_PARALLEL="$jobs" bash "$root/scripts/fuzz.sh" "${TARVEX_FUZZ_SECONDS:-15}"
