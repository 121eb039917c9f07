#!/usr/bin/env bash
# Builds the Google Benchmark programs in Release and runs them (all, or those named), each in a
# scratch folder of its own, so that what a program writes (its logger.txt) stays out of the tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_BENCH_BUILD_DIR:-$root/build/bench}"
# Rows taken again in an -O2 build (RelWithDebInfo, the flags Debian's packages build with):
# their hot loops must not need -O3 to be fast. Program name: a --benchmark_filter of its rows.
o2_build="${TARVEX_BENCH_O2_BUILD_DIR:-$root/build/bench-o2}"
declare -A o2_rows=(
  [volume_load_bench]='/[123]/' # the ".nii.gz" files
)

# The benchmark programs bench/CMakeLists.txt defines, known before anything is built.
mapfile -t known < <(grep -oE '(tarvex_add_bench|add_executable)\([a-z0-9_]+_bench\b' "$root/bench/CMakeLists.txt" |
  sed 's/.*(//' | sort -u)
usage() {
  echo "usage: bash scripts/bench.sh [NAME...]   (all when none is named)" >&2
  echo "names: ${known[*]}" >&2
}
names=("$@")
for n in "${names[@]}"; do
  case "$n" in
    -h | --help) usage; exit 0 ;;
  esac
  if ! printf '%s\n' "${known[@]}" | grep -qx -- "$n"; then
    echo "bench.sh: no benchmark is named '$n'" >&2
    usage
    exit 2
  fi
done

# Benchmark-only peers (not needed to build or test): PCL for icp_bench, Open3D for its script.
bench_packages=(
  libpcl-dev python3-open3d
)
bash "$root/scripts/install-deps.sh" "${bench_packages[@]}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
o2_targets=()
for n in "${!o2_rows[@]}"; do
  if [ ${#names[@]} -eq 0 ] || printf '%s\n' "${names[@]}" | grep -qx -- "$n"; then
    o2_targets+=("$n")
  fi
done
if [ ${#o2_targets[@]} -gt 0 ]; then
  cmake -S "$root" -B "$o2_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF \
    -DTARVEX_BUILD_BENCH=ON
  cmake --build "$o2_build" -j "$(nproc)" --target "${o2_targets[@]}"
fi
# The readers of DICOM folders and meshes start the reader program; the benchmark programs do
# not stand beside it.
export TARVEX_READER="$build/launcher/tarvex-reader"
# The frame benchmark draws with Mesa's llvmpipe; fix its thread count so runs compare.
export LP_NUM_THREADS="${LP_NUM_THREADS:-2}"
source "$root/scripts/display.sh"
scratch="$(mktemp -d)"
trap 'stop_display; rm -rf "$scratch"' EXIT
ensure_display
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(find "$build/bench" -maxdepth 1 -type f -executable -name '*_bench' -printf '%f\n' | sort)
fi
for n in "${names[@]}"; do
  echo "== $n"
  if [ ! -x "$build/bench/$n" ]; then
    echo "bench.sh: $n was not built here (a peer it needs is missing; see the configure output)" >&2
    exit 1
  fi
  mkdir -p "$scratch/$n"
  # The machine's load beside each program's figures: a shared machine's other work shows in them.
  echo "load before: $(uptime)"
  (cd "$scratch/$n" && "$build/bench/$n" --benchmark_counters_tabular=true)
  echo "load after: $(uptime)"
  if [ -n "${o2_rows[$n]:-}" ]; then
    echo "== $n, -O2 build (RelWithDebInfo), rows ${o2_rows[$n]}"
    echo "load before: $(uptime)"
    (cd "$scratch/$n" && "$o2_build/bench/$n" --benchmark_counters_tabular=true \
      --benchmark_filter="${o2_rows[$n]}")
    echo "load after: $(uptime)"
  fi
done
