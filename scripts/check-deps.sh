#!/usr/bin/env bash
# Fails when a file of tarvex/, plugins/, launcher/ or fuzz/ includes a header (of Tarvex, of a
# plug-in, or of a Qt module or OpenGL) that its folder may not depend on, so that the folders
# and the CMake targets built from them keep depending one way. The table of folders and what
# each may include is in scripts/check_deps.py; the README's layout table says the same.
# Usage: scripts/check-deps.sh [source root]   (default: the clone this script is in)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec /usr/bin/python3 "$here/check_deps.py" "${1:-$here/..}"
