#!/usr/bin/env bash
# Makes the README's screenshots again: builds the application test in the Release build and
# runs it under a private Xvfb with TARVEX_SCREENSHOT_DIR pointing at docs/screenshots, where
# the tests save the main window after the steps they check: a volume and mask loaded, a CT
# in the slice views and ray cast in the 3-D view, a robot. The pictures are never edited by hand.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_RELEASE_BUILD_DIR:-$root/build/release}"
out="$root/docs/screenshots"
source "$root/scripts/display.sh"
trap stop_display EXIT
ensure_display
export CCACHE_BASEDIR="$root"
cmake -S "$root" -B "$build" -G Ninja -DTARVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"${TARVEX_JOBS:-3}" --target shell_app_test
mkdir -p "$out"
(cd "$build/tests/shell" &&
  TARVEX_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=2 LC_ALL=C.UTF-8 \
    ./shell_app_test --gtest_color=no)
ls -l "$out"
