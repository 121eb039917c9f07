#!/usr/bin/env bash
# Installs what is missing, builds Tarvex with AddressSanitizer and UBSan and runs the whole
# test suite under CTest. Starts a private Xvfb when no display is set (CI has none).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"

# Clones in other folders (CI) still hit the compiler cache.
export CCACHE_BASEDIR="$root"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON -DTARVEX_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  if [ ! -s "$displayfile" ]; then echo "test.sh: Xvfb did not start" >&2; exit 1; fi
  export DISPLAY=":$(cat "$displayfile")"
  rm -f "$displayfile"
  echo "test.sh: started Xvfb on $DISPLAY"
fi

cd "$build"
ctest --output-on-failure --no-tests=error --timeout 900 -j "$jobs"
