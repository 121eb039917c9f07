#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Tarvex needs.
# Idempotent: packages already present are skipped, so a second run does nothing. Once every
# package of a list is present, a stamp records the list and dpkg's record of what is installed
# ("$DPKG_ADMINDIR/status"); a later run with the same list, while that record is unchanged
# (nothing installed or removed since), asks dpkg nothing. The stamps live in
# "${XDG_CACHE_HOME:-$HOME/.cache}/tarvex/install-deps" (TARVEX_DEPS_STAMP_DIR to place them
# elsewhere); deleting them makes the next run check every package again.
# Usage: scripts/install-deps.sh [MORE_PACKAGES...]
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld clang-format
  # Qt 5
  qtbase5-dev qtbase5-dev-tools libqt5opengl5-dev libqt5charts5-dev qttools5-dev qttools5-dev-tools
  # imaging and geometry
  libvtk9-dev libinsighttoolkit5-dev libgdcm-dev libpng-dev libjpeg-dev libtiff-dev zlib1g-dev libdeflate-dev libopencv-dev libeigen3-dev libspectra-dev libnanoflann-dev
  # the fill-reducing ordering (nested dissection) of non-rigid ICP's sparse factorisation
  libmetis-dev
  # the reader program's system call filter
  libseccomp-dev
  # GL, text, formats
  libglew-dev freeglut3-dev libfreetype-dev libtinyxml2-dev libjsoncpp-dev
  # the shader-file cipher (libcrypto) and its command-line cross-check
  libssl-dev openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the reader fuzz targets (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # a real X server and Mesa's software OpenGL for the GL and widget tests
  xvfb xauth libgl1-mesa-dri mesa-utils libglx-mesa0 fonts-dejavu-core
  # keys held on the X server itself (its test extension), for the tracker panel's Ctrl query
  libxtst-dev
  # the form's font family and its Chinese tool tip
  fonts-wqy-microhei
  # the icon theme the workstation's icons are made from at build time
  adwaita-icon-theme
  # independent checkers the tests read our files back with
  locales libtiff-tools python3 python3-numpy python3-nibabel python3-pydicom dcmtk python3-vtk9 python3-scipy python3-tifffile
  python3-pil
  # OpenJPEG's encoder, which writes the JPEG 2000 slices an import test loads
  libopenjp2-tools
  # setpriv, by which the reader program's tests run again as a user without privileges
  util-linux
  # the system calls of a save, which show that files and folders reach the disk
  strace
  # "python" on PATH: the outside segmentation program runs as "python <script> ..."
  python-is-python3
  # nm, which reads the library's dynamic symbol table in the exported-symbols test
  binutils
  # robot kinematics and URDF parsing, as test oracles and benchmark peers
  liborocos-kdl-dev liburdfdom-dev liburdfdom-tools
)

# Packages a caller adds (scripts/bench.sh's benchmark-only peers) go the same way.
PACKAGES+=("$@")

# The stamp: one file per list, named by the list's hash, holding the hash of dpkg's status file
# as it was when every package of the list was found installed.
dpkg_status="${DPKG_ADMINDIR:-/var/lib/dpkg}/status"
stamp_dir="${TARVEX_DEPS_STAMP_DIR:-}"
if [ -z "$stamp_dir" ] && { [ -n "${XDG_CACHE_HOME:-}" ] || [ -n "${HOME:-}" ]; }; then
  stamp_dir="${XDG_CACHE_HOME:-$HOME/.cache}/tarvex/install-deps"
fi
list_hash="$(printf '%s\n' "${PACKAGES[@]}" | LC_ALL=C sort -u | sha256sum | cut -d' ' -f1)"
# Empty when the file cannot be read: then every run checks.
status_hash() { { sha256sum "$dpkg_status" 2>/dev/null || true; } | cut -d' ' -f1; }
stamp="${stamp_dir:+$stamp_dir/$list_hash}"
status_now="$(status_hash)"
if [ -n "$stamp" ] && [ -n "$status_now" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$status_now" ]; then
  echo "install-deps: all packages present (none installed or removed since the last check)"
  exit 0
fi
# Best effort: a folder that cannot be written only means the next run checks again.
write_stamp() {
  local now
  now="$(status_hash)"
  if [ -n "$stamp" ] && [ -n "$now" ] && mkdir -p "$stamp_dir" 2>/dev/null; then
    { echo "$now" >"$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"; } 2>/dev/null || rm -f "$stamp.tmp" 2>/dev/null || true
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  write_stamp
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null || sudo -v 2>/dev/null; then
    SUDO="sudo"
  else
    echo "install-deps: ${#missing[@]} Debian packages are missing and this user is neither root nor" >&2
    echo "install-deps: allowed to use sudo. Ask an administrator to run, as root:" >&2
    echo "install-deps:   apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "install-deps: or run this script as root (su -c 'bash scripts/install-deps.sh'), then try again." >&2
    exit 1
  fi
fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
write_stamp
