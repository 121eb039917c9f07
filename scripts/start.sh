#!/usr/bin/env bash
# Installs what is missing, builds Tarvex (Release) and starts the workstation.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/install-deps.sh"
# Compiled by GCC, Debian's default compiler, with the compiler and flags of the Release build
# that scripts/test.sh tests. A folder configured with another compiler cannot switch in place.
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*/g++$' "$cache"; then
  rm -rf "$cache" "$build/CMakeFiles"
fi
# Configured once: afterwards the build itself runs the configure again when a CMake input has
# changed, so a start with nothing changed goes straight to the build's "no work to do".
if [ ! -f "$build/build.ninja" ] || ! grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Release$' "$cache" 2>/dev/null ||
  ! grep -q '^TARVEX_BUILD_TESTS:[A-Z]*=OFF$' "$cache" 2>/dev/null; then
  CC=gcc CXX=g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF
fi
cmake --build "$build" -j "$(nproc)"

launcher="$build/launcher/launcher"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "start.sh: the workstation needs a display: no DISPLAY or WAYLAND_DISPLAY is set." >&2
  echo "start.sh: run it in a desktop session, or start an X server (e.g. Xvfb :99 &) and set DISPLAY=:99." >&2
  exit 1
fi

# The workstation reads "font/arial.ttf" and writes "logger.txt" and "images/" relative to
# its working directory: run it from a folder of its own with a free font at that path.
run="$build/run"
mkdir -p "$run/font"
ln -sf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$run/font/arial.ttf"
# The tracker plug-in talks to the tracker simulator; without a script of the user's own it
# plays the demo (its tool files "probe.rom", "tip.rom" and "reference.rom" lie beside it).
export TARVEX_TRACKER_SIM="${TARVEX_TRACKER_SIM:-$root/plugins/lumetra/trackersim/demo/tracker-demo.json}"
# Large buffers in 2 MiB pages, the GL driver's textures under software GL included: where each
# new 4 KiB page is costly (virtual machines), opening a CT otherwise waits on the kernel for
# seconds. A C library without the setting ignores it.
export GLIBC_TUNABLES="glibc.malloc.hugetlb=1${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"
cd "$run"
exec "$launcher" "$@"
