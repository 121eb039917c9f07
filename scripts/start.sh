#!/usr/bin/env bash
# Installs what is missing, builds Tarvex (Release) and starts the workstation.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_BUILD_DIR:-$root/build/release}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

launcher="$build/launcher/launcher"
if [ ! -x "$launcher" ]; then
  echo "start.sh: the Tarvex library is built in $build."
  echo "start.sh: the workstation window (launcher) comes with the application shell; nothing to start yet."
  exit 0
fi

# The workstation reads "font/arial.ttf" and writes "logger.txt" and "images/" relative to
# its working directory: run it from a folder of its own with a free font at that path.
run="$build/run"
mkdir -p "$run/font"
ln -sf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$run/font/arial.ttf"
cd "$run"
exec "$launcher" "$@"
