#!/usr/bin/env bash
# Fails when a file under tarvex/ includes a Tarvex header from a folder it may not depend on,
# so that the folders (and the CMake targets built from them) keep depending one way.
# Usage: scripts/check-deps.sh [source root]   (default: the clone this script is in)
#
# Every file belongs to a unit, named after its folder (see unit_of). A unit may include its
# own headers and those of the units listed for it in `allowed`. The few includes that still
# point the other way are listed one by one in `exceptions`, each with its reason; a listed
# include that no longer exists is reported too, so the list only shrinks. Widget and GL
# headers are allowed in scene/ui only, of everything below the views.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root/tarvex"

# The unit of a path relative to tarvex/, or nothing for a path outside Tarvex's own folders.
unit_of() {
  case "$1" in
    TarvexExport.h) echo export ;;
    shell/log/*) echo log ;;
    shell/*) echo shell ;;
    scene/math/*) echo math ;;
    scene/model/Scene.*) echo scene ;;
    scene/model/*) echo base ;;
    scene/pointsets/*) echo pointsets ;;
    scene/annotations/*) echo annotations ;;
    scene/widgets/*) echo widgets ;;
    scene/images/*) echo images ;;
    scene/io/*) echo io ;;
    scene/loaders/*) echo loaders ;;
    scene/ui/*) echo ui ;;
    scene/*) echo unknown ;;
    robotics/transforms/*) echo transforms ;;
    robotics/*) echo robotics ;;
    views/*) echo views ;;
    tools/*) echo tools ;;
    *) echo "" ;;
  esac
}

# Lowest first. base: SceneObject, VisibleSceneObject and the file-dialog table; items: the
# point sets, annotations, widget objects and images (one target, tarvex_scene_items, whose
# folders still depend one way); io: readers and writers on paths; scene: the loaders and the
# Scene, which owns every kind of item; ui: the file and progress dialogs.
items="pointsets annotations widgets images"
declare -A allowed=(
  [log]=""
  [math]=""
  [base]="log"
  [transforms]="log math base"
  [pointsets]="log math base transforms"
  [annotations]="log math base"
  [widgets]="log math base transforms pointsets"
  [images]="log math base annotations"
  [io]="log math base $items"
  [loaders]="log math base $items io"
  [scene]="log math base transforms $items io loaders"
  [ui]="log math base transforms $items io loaders scene"
  [robotics]="log math base transforms $items io loaders scene"
  [views]="log math base transforms $items io loaders scene ui robotics"
  [tools]="log math base transforms $items io loaders scene robotics views"
  [shell]="log math base transforms $items io loaders scene ui robotics views tools"
)

# "file include" pairs allowed against the order, each with its reason.
exceptions=(
  # A plane follows the volume it cuts (the volume's box-changed and destroyed signals).
  "scene/annotations/Plane.cpp scene/images/VolumeObject.h"
)

declare -A excepted=() used=()
for e in "${exceptions[@]}"; do excepted["$e"]=1; done

failed=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  [[ "${hit#*:}" =~ \"([^\"]+)\" ]] || continue
  inc="${BASH_REMATCH[1]}"
  from="$(unit_of "$file")"
  to="$(unit_of "$inc")"
  [[ -z "$to" || "$to" == export ]] && continue
  if [[ "$from" == unknown || "$to" == unknown ]]; then
    echo "check-deps: tarvex/$file includes \"$inc\": folder not in the table of scripts/check-deps.sh" >&2
    failed=1
    continue
  fi
  [[ "$from" == "$to" ]] && continue
  [[ " ${allowed[$from]} " == *" $to "* ]] && continue
  if [[ -n "${excepted["$file $inc"]:-}" ]]; then
    used["$file $inc"]=1
    continue
  fi
  echo "check-deps: tarvex/$file includes \"$inc\": $from may not depend on $to" >&2
  failed=1
done < <(grep -rE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' scene robotics shell views tools | sort)

for e in "${exceptions[@]}"; do
  if [[ -z "${used["$e"]:-}" ]]; then
    echo "check-deps: listed exception no longer found, remove it: $e" >&2
    failed=1
  fi
done

# Widgets and GL stay out of the model: only scene/ui (and the views, tools and shell above
# the scene) may include Qt Widgets or OpenGL headers.
while IFS= read -r hit; do
  echo "check-deps: tarvex/${hit%%:*} includes a widget or GL header; dialogs belong in scene/ui" >&2
  failed=1
done < <(grep -rlE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(QtWidgets/|Q(Widget|Dialog|FileDialog|ProgressDialog|MessageBox|Application|OpenGL[A-Za-z]*)>|GL/)' \
  scene robotics shell/log | grep -v '^scene/ui/' | sort)

if [[ $failed -ne 0 ]]; then
  echo "check-deps: includes against the folder order (see scripts/check-deps.sh)" >&2
  exit 1
fi
echo "check-deps: includes follow the folder order"
