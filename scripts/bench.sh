#!/usr/bin/env bash
# Builds the Google Benchmark programs in Release and runs them (all, or those named).
# Example: bash scripts/bench.sh kdtree_bench
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_BENCH_BUILD_DIR:-$root/build/bench}"
bash "$root/scripts/install-deps.sh"
# Benchmark-only peers (not needed to build or test): PCL for icp_bench, Open3D for its script.
bench_packages=()
for p in libpcl-dev python3-open3d; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || bench_packages+=("$p")
done
if [ ${#bench_packages[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${bench_packages[@]}"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
# The frame benchmark draws with Mesa's llvmpipe; fix its thread count so runs compare.
export LP_NUM_THREADS="${LP_NUM_THREADS:-2}"
source "$root/scripts/display.sh"
ensure_display
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(find "$build/bench" -maxdepth 1 -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for n in "${names[@]}"; do
  echo "== $n"
  "$build/bench/$n" --benchmark_counters_tabular=true
done
