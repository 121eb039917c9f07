#!/usr/bin/env bash
# Installs what is missing, checks that includes follow the folder order, builds Tarvex with
# AddressSanitizer and UBSan and runs the whole test suite under CTest. Starts a private Xvfb
# when no display is set (CI has none).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"

bash "$root/scripts/check-deps.sh" "$root"

# Clones in other folders (CI) still hit the compiler cache.
export CCACHE_BASEDIR="$root"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

source "$root/scripts/display.sh"
ensure_display

cd "$build"
ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs"
