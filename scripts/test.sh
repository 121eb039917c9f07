#!/usr/bin/env bash
# Installs what is missing, checks that includes follow the folder order, that the C++ files are
# formatted as .clang-format says, and that every module and program the tests use is installed
# by scripts/install-deps.sh; builds Tarvex with AddressSanitizer and UBSan (clang) and runs the
# whole test suite under CTest, then a pass of every reader fuzz target over a fixed number of
# inputs; beside those, builds the plain Release build (clang, no sanitizers, other timing) with
# the benchmarks, the same compiler and flags scripts/start.sh builds the workstation with; then
# runs the suite again in the Release build.
# Starts a private Xvfb when no display is set (CI has none). TARVEX_TEST_RELEASE=0 skips the
# Release build and its run. Prints the time of each phase at the end, also when a phase fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
release="${TARVEX_RELEASE_BUILD_DIR:-$root/build/release-test}"
jobs="$(nproc)"

# phase <name> <command...>: runs the command and records its wall time for the summary.
phase_names=()
phase_seconds=()
phase() {
  local name="$1" start=$SECONDS
  shift
  echo "=== test.sh: $name"
  phase_names+=("$name")
  phase_seconds+=(-1)
  "$@"
  phase_seconds[-1]=$((SECONDS - start))
}
summary() {
  local status=$? i s
  [ ${#phase_names[@]} -gt 0 ] || return
  echo "=== test.sh: phase times ($jobs cores)"
  for i in "${!phase_names[@]}"; do
    s="${phase_seconds[$i]}"
    if [ "$s" -lt 0 ]; then
      printf '  %-22s failed after %s\n' "${phase_names[$i]}" "$(clock $((SECONDS - start_all)))"
    else
      printf '  %-22s %s\n' "${phase_names[$i]}" "$(clock "$s")"
    fi
  done
  printf '  %-22s %s\n' total "$(clock $((SECONDS - start_all)))"
  return $status
}
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
start_all=$SECONDS
trap summary EXIT

phase "install" bash "$root/scripts/install-deps.sh"
phase "include check" bash "$root/scripts/check-deps.sh" "$root"
phase "format check" bash "$root/scripts/check-format.sh"
phase "test dependencies" /usr/bin/python3 "$root/scripts/check-test-deps.py" "$root"

# Clones in other folders (CI) still hit the compiler cache.
export CCACHE_BASEDIR="$root"

source "$root/scripts/display.sh"
# display.sh stops its Xvfb from an EXIT trap of its own: start it now and chain that trap
# after the summary, so that neither replaces the other.
ensure_display
trap 'summary; status=$?; kill "${TARVEX_XVFB_PID:-}" 2>/dev/null || true; exit $status' EXIT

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
  # One job more than cores: the GL programs wait on Xvfb and the checker scripts part of the
  # time. The slowest programs carry a COST, so they start first instead of last.
  (cd "$1" && ctest --output-on-failure --no-tests=error --timeout 900 -j $((jobs + 1)))
}

# The sanitized suite is built with clang: it compiles ASan and UBSan code about twice as fast
# as GCC.
# The reader fuzz targets are built here too (see fuzz/).
phase "sanitized configure" configure "$build" clang clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON
phase "sanitized build" build "$build"

# The Release build runs beside the sanitized tests and the fuzz pass, at the lowest priority:
# it takes whatever time the tests leave a core idle (waits on Xvfb and timers, the end of the
# phase on one long program) without slowing the tests. Its output goes to a log in its folder,
# shown when it fails.
background_pid=""
# start_background_builds <dir>...: builds the folders one after the other, in a session of its
# own so that a failing phase can stop it.
start_background_builds() {
  local dir
  for dir in "$@"; do rm -f "$dir/build.status" "$dir/build.seconds"; done
  # A new session is a scheduling group of its own where the kernel groups sessions
  # (autogroup): `nice` alone would rank the build only against itself, and the group would
  # still take half the cores from the tests. The group's own nice value ranks it below them.
  setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    for dir in "${@:2}"; do
      start=$SECONDS status=0
      nice -n 19 cmake --build "$dir" -j "$1" >"$dir/build.log" 2>&1 || status=$?
      echo $((SECONDS - start)) >"$dir/build.seconds"
      echo "$status" >"$dir/build.status"
    done' _ "$jobs" "$@" &
  background_pid=$!
}
# finish_background_build <dir> <name>: waits for that folder's build and reports it.
finish_background_build() {
  local dir="$1" name="$2" status
  while [ ! -f "$dir/build.status" ] && kill -0 "$background_pid" 2>/dev/null; do sleep 2; done
  status="$(cat "$dir/build.status" 2>/dev/null || echo 1)"
  echo "$name: $(clock "$(cat "$dir/build.seconds" 2>/dev/null || echo 0)") in all, beside the other phases"
  if [ "$status" != 0 ]; then
    tail -n 200 "$dir/build.log"
    echo "$name failed (whole log: $dir/build.log)" >&2
    return 1
  fi
}
stop_background_builds() { [ -z "$background_pid" ] || kill -- -"$background_pid" 2>/dev/null || true; }
# The script's own status is taken first: every command after it sets $? anew.
trap 'status=$?; stop_background_builds; summary; kill "${TARVEX_XVFB_PID:-}" 2>/dev/null || true; exit $status' EXIT

background=()
if [ "${TARVEX_TEST_RELEASE:-1}" != 0 ]; then
  # The plain Release build with the benchmarks (built here, not run and not optimised: their
  # figures are taken by hand with scripts/bench.sh, so that none of them rots unseen). It is
  # compiled by clang with precompiled headers, in a third of GCC's time, as scripts/start.sh
  # builds it for users: this build holds every target of that one.
  phase "release configure" configure "$release" clang clang++ -DCMAKE_BUILD_TYPE=Release \
    -DTARVEX_SANITIZE=OFF -DTARVEX_BUILD_BENCH=ON -DTARVEX_BENCH_COMPILE_ONLY=ON
  background+=("$release")
fi
[ ${#background[@]} -eq 0 ] || start_background_builds "${background[@]}"
phase "sanitized tests" run_tests "$build"

# Every file reader on random bytes for a fixed number of runs from a fixed seed (about 8 s a
# target on two cores), so that a new crash shows at once and does not come and go with the
# time of day; `scripts/fuzz.sh SECONDS` runs them longer by hand.
# The targets were built with the sanitized suite.
phase "fuzz pass" env TARVEX_FUZZ_BUILD_DIR="$build" FUZZ_JOBS="$jobs" FUZZ_PARALLEL="$jobs" \
  bash "$root/scripts/fuzz.sh" --ci

if [ "${TARVEX_TEST_RELEASE:-1}" != 0 ]; then
  phase "release build (rest)" finish_background_build "$release" "release build"
  phase "release tests" run_tests "$release"
fi
